// Interposes the calls that the module makes to the thread library and for
// its pipe, so that a host can make the platform refuse one of them, hold the
// worker back, and learn which descriptors the worker reads; unarmed, and for
// every caller but the module, each call goes to the real one.
#ifndef CANCELEXIT_INTERPOSER_H
#define CANCELEXIT_INTERPOSER_H

#include <pthread.h>
#include <time.h>

enum cancelexit_call { CANCELEXIT_CREATE, CANCELEXIT_CANCEL, CANCELEXIT_JOIN };

extern "C" {
// The module is the loaded object of this file name (libcancelexit.so, the
// last part of its path): only calls made from its code are acted on.
// Called once the module is loaded, before m; false when the loader lists
// no such object.
bool cancelexit_module_is(const char *file_name);
// From now on the given call fails as a refusing platform's would.
void cancelexit_refuse(cancelexit_call call);
// From now on every thread made is noted, so that the host can name the
// module's worker; off by default, as the noting itself is shared state.
void cancelexit_note_threads();
// The thread made by the last successful pthread_create since noting began.
pthread_t cancelexit_last_thread();
// From now on pthread_cancel answers 0 and cancels nothing, so that the
// hook's join waits for ever: a way to see, by hand, what a hang looks like.
void cancelexit_ignore_cancel();
// From now on pipe waits until pthread_cancel has been called, so that the
// cancellation is pending before the caller can reach its read.
void cancelexit_hold_pipes();
// A pipe the module made: its read end, and the thread that made it (the
// kernel's id, as /proc/self/task names it).
struct cancelexit_worker {
    int read_end;
    int tid;
};
// Waits until the module has made `count` pipes, at most until deadline (on
// CLOCK_MONOTONIC); whether it has.
bool cancelexit_wait_for_pipes(int count, const timespec *deadline);
// Copies the module's pipes made so far (at most max) into `into` and
// returns how many there are.
int cancelexit_workers(cancelexit_worker *into, int max);
}

#endif
