/* A reproducer's interposer, for the scenarios that refuse or hold one of
 * the module's calls (see host.c): the program comes first in the
 * loader's search order, so the module's calls bind here. Where a
 * sanitizer is linked into the program, the real call is its
 * interceptor. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

extern int refusing_create, refusing_cancel, refusing_join, holding_pipes;
static volatile int cancel_called;

static void *real(const char *name) {
    char intercepted[64];
    snprintf(intercepted, sizeof intercepted, "__interceptor_%s", name);
    void *f = dlsym(RTLD_DEFAULT, intercepted);
    return f ? f : dlsym(RTLD_NEXT, name);
}

int pthread_create(pthread_t *t, const pthread_attr_t *a, void *(*start)(void *), void *arg) {
    if (refusing_create)
        return EAGAIN;
    return ((int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *))real("pthread_create"))(t, a, start, arg);
}

int pthread_cancel(pthread_t t) {
    cancel_called = 1;
    return refusing_cancel ? ESRCH : ((int (*)(pthread_t))real("pthread_cancel"))(t);
}

int pthread_join(pthread_t t, void **r) {
    return refusing_join ? EINVAL : ((int (*)(pthread_t, void **))real("pthread_join"))(t, r);
}

int pipe(int fds[2]) {
    while (holding_pipes && !cancel_called)
        usleep(1000);
    return ((int (*)(int *))real("pipe"))(fds);
}
