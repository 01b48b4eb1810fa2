// The services a scenario's code calls of the probe's host (see
// scenarios/host_services.h), but its wait for the blocked reader
// (blocked_wait.cpp).

#include "interposer.h"
#include "this_program.h"
#include "scenarios/host_services.h"
#include "scenarios/scenarios.h"

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

void host_failure(const char *what, const char *why) {
    fprintf(stderr, "cancelexit-host: %s: %s\n", what, why);
    _exit(CANCELEXIT_HOST_FAILED);
}

// The paths the host makes are kept in static storage, not on its stack:
// the host must fit in whatever stack the scenario does (prlimit
// --stack=16384), and three paths on it took 12 KiB, which
// cancelexit-host-dl crashed for in its own start-up.
char program_path[PATH_MAX];

// This program's own file. Started through a loader (ld.so PROGRAM),
// /proc/self/exe names the loader, but the loader names the program it
// loaded; started directly, the kernel loaded it, the loader names no file,
// and /proc/self/exe is right (an emulator or valgrind presents the
// program's path there).
char *this_program() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&host_failure), &info) && info.dli_fname && info.dli_fname[0] &&
        realpath(info.dli_fname, program_path))
        return program_path;
    ssize_t n = readlink("/proc/self/exe", program_path, sizeof program_path - 1);
    if (n < 0)
        host_failure("/proc/self/exe", strerror(errno));
    program_path[n] = '\0';
    return program_path;
}

pthread_t start_thread(void *(*start)(void *)) {
    pthread_t t;
    int r = pthread_create(&t, nullptr, start, nullptr);
    if (r != 0)
        host_failure("pthread_create", strerror(r));
    return t;
}

void refuse_thread_creation() { cancelexit_refuse(CANCELEXIT_CREATE); }
void refuse_cancellation() { cancelexit_refuse(CANCELEXIT_CANCEL); }
void refuse_join() { cancelexit_refuse(CANCELEXIT_JOIN); }
void hold_pipes() { cancelexit_hold_pipes(); }

void take_every_descriptor() {
    // A small limit keeps the filling quick; the exhaustion itself is real.
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur > 64) {
        limit.rlim_cur = 64;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    while (dup(STDERR_FILENO) >= 0) {
    }
    if (errno != EMFILE)
        host_failure("dup", strerror(errno));
}

// The worker ends the process in these scenarios; main must not end it first.
void wait_for_the_end() {
    for (;;)
        pause();
}

void note_threads() { cancelexit_note_threads(); }

void signal_the_worker(int signal) { pthread_kill(cancelexit_last_thread(), signal); }

#if !CANCELEXIT_HOST_LINKED

// Named by its full path, from this program's own: a sanitizer's dlopen
// interceptor would otherwise search the sanitizer's run path, not ours.
// Built, the module is in ../lib; installed, where the install put it.
void *open_module() {
    char *path = this_program();
    *strrchr(path, '/') = '\0';  // always an absolute path
    static char module_path[2 * PATH_MAX];
    const char *const places[] = {"../lib", CANCELEXIT_MODULE_FROM_HOST};
    for (const char *beside : places) {
        snprintf(module_path, sizeof module_path, "%s/%s/" CANCELEXIT_MODULE_FILE, path, beside);
        if (access(module_path, R_OK) == 0)
            break;
    }
    void *module = dlopen(module_path, RTLD_NOW | RTLD_LOCAL);
    if (!module)
        host_failure("dlopen", dlerror());
    return module;
}

void call_m_of(void *module) {
    auto entry = reinterpret_cast<void (*)()>(dlsym(module, "m"));
    if (!entry)
        host_failure("dlsym", dlerror());
    if (!cancelexit_module_is(CANCELEXIT_MODULE_FILE))
        host_failure(CANCELEXIT_MODULE_FILE, "the loader lists no library of that name");
    entry();
}

void module_stayed_loaded() { fprintf(stderr, "%s\n", CANCELEXIT_STILL_LOADED); }

#endif
