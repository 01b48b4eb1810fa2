// Part of each host and exported from it: the program comes first in the
// loader's search order, ahead of any library, so these definitions are the
// ones the module's calls bind to, however it was loaded. The real calls
// behind them are looked up once, as the program starts, before any thread
// could race for them.

#include "interposer.h"
#include "written.h"

#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#define EXPORT extern "C" __attribute__((visibility("default")))
#define API extern "C"

namespace {

using create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
using cancel_fn = int (*)(pthread_t);
using join_fn = int (*)(pthread_t, void **);
using pipe_fn = int (*)(int *);

create_fn real_create;
cancel_fn real_cancel;
join_fn real_join;
pipe_fn real_pipe;

// Where the module is loaded: only calls made from there are the module's.
// Every other caller (the host itself, a sanitizer's runtime starting its
// symbolizer, a checker's own threads) is passed straight through, with no
// state touched, so that nothing here can take part in their work.
uintptr_t module_begin, module_end;

bool from_module(const void *caller) {
    uintptr_t at = reinterpret_cast<uintptr_t>(caller);
    return at >= module_begin && at < module_end;
}

// Whether the path's last part is `name`; by hand, as the host compares:
// strcmp's first call would cost the loader a lookup on every host's path.
bool names_file(const char *path, const char *name) {
    if (!path)
        return false;
    const char *last = path;
    for (const char *c = path; *c; ++c)
        if (*c == '/')
            last = c + 1;
    while (*last && *last == *name)
        ++last, ++name;
    return *last == *name;
}

// The span of the loaded object of that file name, from its segments, as the
// loader lists them. Not the object that holds a function's address: that
// address may be the program's own stub for it (a program built without
// PIE, where the stub is the function's address for every object: m68k) or
// a descriptor the loader made (hppa), neither in the module's code. Not
// the loader's handle either: its link map names the library as it was
// asked for, not by its path, under box64; and dlopen with RTLD_NOLOAD,
// which would give the handle of a library linked in, allocates in the
// loader, which LeakSanitizer reports as a leak at exit when the program
// was started by its loader by name (ld.so PROGRAM).
int note_object_named(dl_phdr_info *info, size_t, void *name) {
    if (!names_file(info->dlpi_name, static_cast<const char *>(name)))
        return 0;
    uintptr_t begin = UINTPTR_MAX, end = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto &segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD)
            continue;
        uintptr_t from = info->dlpi_addr + segment.p_vaddr, to = from + segment.p_memsz;
        begin = from < begin ? from : begin;
        end = to > end ? to : end;
    }
    module_begin = begin;
    module_end = end;
    return 1;
}

bool refused[3];
bool ignore_cancel;
bool noting;
pthread_t last;

// Shared between the worker (pipe) and the host's threads.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t cancel_called = PTHREAD_COND_INITIALIZER;
pthread_cond_t pipe_made;  // on the monotonic clock, from the start
bool holding, cancelled;
constexpr int most_pipes = 8;
cancelexit_worker workers[most_pipes];
int pipes;

// The call behind this one. A sanitizer's runtime linked into the program
// (clang's are: ASan, HWASan, MSan, TSan, LSan alike) defines these calls
// too, under their plain names and as __interceptor_NAME; the plain name is
// this file's now, so its interceptor is called by that name, and the
// runtime still sees every call: a thread it did not start has none of its
// state (HWASan's tagged stack and thread record, for one) and faults in
// it. Weak references find the interceptors of whichever runtime is there,
// with no list of sanitizers to keep; hidden, the linker settles them, so
// the loader looks nothing up. Otherwise the next definition is the real
// one, or a shared runtime's (gcc's libasan, which comes first among the
// libraries).
#define INTERCEPTOR extern "C" __attribute__((weak, visibility("hidden")))

INTERCEPTOR int __interceptor_pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
INTERCEPTOR int __interceptor_pthread_cancel(pthread_t);
INTERCEPTOR int __interceptor_pthread_join(pthread_t, void **);
INTERCEPTOR int __interceptor_pipe(int *);

template <typename F> F real(F interceptor, const char *name) {
    void *f = interceptor ? reinterpret_cast<void *>(interceptor) : dlsym(RTLD_NEXT, name);
    if (!f) {
        fprintf(stderr, "cancelexit-host: no real %s behind the interposer\n", name);
        _exit(125);
    }
    return reinterpret_cast<F>(f);
}

__attribute__((constructor)) void find_the_real_calls() {
    real_create = real<create_fn>(__interceptor_pthread_create, "pthread_create");
    real_cancel = real<cancel_fn>(__interceptor_pthread_cancel, "pthread_cancel");
    real_join = real<join_fn>(__interceptor_pthread_join, "pthread_join");
    real_pipe = real<pipe_fn>(__interceptor_pipe, "pipe");
    pthread_condattr_t monotonic;
    pthread_condattr_init(&monotonic);
    pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC);
    pthread_cond_init(&pipe_made, &monotonic);
}

// Not itself a cancellation point: the pending cancellation must be acted
// on by the caller's own next one.
void wait_for_cancel() {
    int state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    pthread_mutex_lock(&lock);
    while (!cancelled)
        pthread_cond_wait(&cancel_called, &lock);
    pthread_mutex_unlock(&lock);
    pthread_setcancelstate(state, &state);
}

}  // namespace

API bool cancelexit_module_is(const char *file_name) {
    return dl_iterate_phdr(note_object_named, const_cast<char *>(file_name)) != 0;
}

API void cancelexit_refuse(cancelexit_call call) { refused[call] = true; }

API void cancelexit_note_threads() { noting = true; }

API void cancelexit_ignore_cancel() { ignore_cancel = true; }

API pthread_t cancelexit_last_thread() { return last; }

API void cancelexit_hold_pipes() {
    pthread_mutex_lock(&lock);
    holding = true;
    pthread_mutex_unlock(&lock);
}

API bool cancelexit_wait_for_pipes(int count, const timespec *deadline) {
    pthread_mutex_lock(&lock);
    while (pipes < count && pthread_cond_timedwait(&pipe_made, &lock, deadline) == 0) {
    }
    bool made = pipes >= count;
    pthread_mutex_unlock(&lock);
    return made;
}

API int cancelexit_workers(cancelexit_worker *into, int max) {
    pthread_mutex_lock(&lock);
    int n = pipes;
    for (int i = 0; i < n && i < max; ++i)
        into[i] = workers[i];
    pthread_mutex_unlock(&lock);
    return n;
}

EXPORT int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg) {
    if (!from_module(__builtin_return_address(0)))
        return real_create(thread, attr, start, arg);
    if (refused[CANCELEXIT_CREATE])
        return EAGAIN;
    int r = real_create(thread, attr, start, arg);
    if (r == 0 && noting)
        last = *thread;
    return r;
}

EXPORT int pthread_cancel(pthread_t thread) {
    if (!from_module(__builtin_return_address(0)))
        return real_cancel(thread);
    if (refused[CANCELEXIT_CANCEL])
        return ESRCH;
    int r = ignore_cancel ? 0 : real_cancel(thread);
    pthread_mutex_lock(&lock);
    cancelled = true;
    if (holding)
        pthread_cond_broadcast(&cancel_called);
    pthread_mutex_unlock(&lock);
    return r;
}

EXPORT int pthread_join(pthread_t thread, void **result) {
    if (!from_module(__builtin_return_address(0)))
        return real_join(thread, result);
    // EINVAL says the thread is not joinable, and the refusal makes it so:
    // left joinable once it ended, ThreadSanitizer reported it at exit as a
    // leak, a report of the refusal's own, not of the platform.
    if (refused[CANCELEXIT_JOIN]) {
        pthread_detach(thread);
        return EINVAL;
    }
    return real_join(thread, result);
}

EXPORT int pipe(int fds[2]) {
    if (!from_module(__builtin_return_address(0)))
        return real_pipe(fds);
    pthread_mutex_lock(&lock);
    bool hold = holding;
    pthread_mutex_unlock(&lock);
    if (hold)
        wait_for_cancel();
    int r = real_pipe(fds);
    if (r == 0) {
        CANCELEXIT_WRITTEN(fds, 2 * sizeof(int));
        pthread_mutex_lock(&lock);
        if (pipes < most_pipes)
            workers[pipes++] = {fds[0], static_cast<int>(syscall(SYS_gettid))};
        // Under the lock: drd and helgrind report a signal sent without it
        // as a likely race, and blame it on the platform's run.
        pthread_cond_broadcast(&pipe_made);
        pthread_mutex_unlock(&lock);
    }
    return r;
}
