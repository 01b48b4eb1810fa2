/* What the code of a scenario (scenarios/ID.c, one a scenario of the table
 * in scenarios.h) calls of the host that runs it. Two hosts give all of it:
 * the probe's own, cancelexit-host (host/host.cpp, which builds the code as
 * C++ against the C library alone), and a reproducer's plain C host
 * (scenarios/plain/host.c). The code is C that is C++ too.
 */
#ifndef CANCELEXIT_HOST_SERVICES_H
#define CANCELEXIT_HOST_SERVICES_H

#include <pthread.h>

#ifdef __cplusplus
extern "C" void m(void);
#define CANCELEXIT_NO_RETURN [[noreturn]]
#else
void m(void);
#define CANCELEXIT_NO_RETURN _Noreturn
#endif

/* Until the first `workers` workers the module started are each asleep
 * in read, or a few seconds have passed; said on stderr when they were
 * not seen asleep. */
void wait_until_blocked(int workers);

/* Ends the host when it could not set the scenario up, saying what failed
 * and why, with its own status, which is no scenario's. */
CANCELEXIT_NO_RETURN void host_failure(const char *what, const char *why);

/* A thread started at `start`; the host fails when it cannot start one. */
pthread_t start_thread(void *(*start)(void *));

/* From now on the module's calls are refused: its thread's creation, its
 * cancellation, its join. */
void refuse_thread_creation(void);
void refuse_cancellation(void);
void refuse_join(void);

/* The module's pipe is made only once its worker's cancellation has been
 * asked for: the cancellation is pending before the read. */
void hold_pipes(void);

/* Every descriptor taken, so that the module cannot make its pipe. */
void take_every_descriptor(void);

/* Waits for the process to be ended by another thread. */
CANCELEXIT_NO_RETURN void wait_for_the_end(void);

/* The threads started from now on are noted, and the last of them (the
 * module's worker) is sent the signal. */
void note_threads(void);
void signal_the_worker(int signal);

/* The module loaded with dlopen, and its m called through dlsym. */
void *open_module(void);
void call_m_of(void *module);

/* Says on stderr that dlclose left the module loaded: the run cannot judge
 * the unload, its hook then running at exit. */
void module_stayed_loaded(void);

#endif
