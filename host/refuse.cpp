// Loaded before the C library, so that its definitions are the ones the
// module's calls bind to; the real calls are looked up behind it on each call
// (no static state that would need the C++ runtime).

#include "refuse.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

bool refused[3];
bool noting;
pthread_t last;

template <typename F> F real(const char *name) {
    void *f = dlsym(RTLD_NEXT, name);
    if (!f) {
        fprintf(stderr, "cancelexit-host: no real %s behind the interposer\n", name);
        _exit(125);
    }
    return reinterpret_cast<F>(f);
}

}  // namespace

EXPORT void cancelexit_refuse(cancelexit_call call) { refused[call] = true; }

EXPORT void cancelexit_note_threads() { noting = true; }

EXPORT pthread_t cancelexit_last_thread() { return last; }

EXPORT int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg) {
    if (refused[CANCELEXIT_CREATE])
        return EAGAIN;
    using create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    int r = real<create_fn>("pthread_create")(thread, attr, start, arg);
    if (r == 0 && noting)
        last = *thread;
    return r;
}

EXPORT int pthread_cancel(pthread_t thread) {
    if (refused[CANCELEXIT_CANCEL])
        return ESRCH;
    return real<int (*)(pthread_t)>("pthread_cancel")(thread);
}

EXPORT int pthread_join(pthread_t thread, void **result) {
    if (refused[CANCELEXIT_JOIN])
        return EINVAL;
    return real<int (*)(pthread_t, void **)>("pthread_join")(thread, result);
}
