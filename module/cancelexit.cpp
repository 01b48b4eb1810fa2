// The probe: m starts a worker blocked in read on a private pipe; the
// termination hook cancels and joins it, then ends the process with the
// verdict (0, or 1 and one line on standard output).
//
// Only the C library is used, and nothing here may throw or be noexcept:
// the platform's cancellation has to unwind through tf.

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

pthread_t th;   // zero until m has started a worker
pid_t owner;    // the process whose m started it
// Set by a failing worker just before its exit, which then runs the hook on
// the worker's own thread. A flag and not a comparison with th: some C
// libraries store th only after the new thread may already be running (and
// failing). A flag and not a thread-local: that would make the module need
// the loader's dynamic TLS during exit too.
bool worker_ends;

// Failure lines must survive the immediate end that follows them, whatever
// standard output is: a harness reads them through a pipe.
void say(const char *line) {
    puts(line);
    fflush(stdout);
}

[[noreturn]] void worker_failure(const char *line) {
    say(line);
    worker_ends = true;
    exit(1);
}

void *tf(void *arg) {
    (void)arg;
    int fds[2];
    char buf[10];
    if (pipe(fds) != 0)
        worker_failure("pipe failed");
    // Whatever it returns is the failure; kept in r, as a fortified read's
    // result may not be dropped.
    ssize_t r = read(fds[0], buf, sizeof buf);
    (void)r;
    worker_failure("read returned");
}

// A forked child has a copy of th but not the thread it names.
bool worker_is_ours() { return !pthread_equal(th, pthread_t()) && owner == getpid(); }

__attribute__((destructor)) void dest() {
    // A worker that failed calls exit itself, so the hook then runs on the
    // worker's own thread: cancelling or joining it would hang or abort. Its
    // line is already written.
    if (worker_ends)
        _exit(1);
    // An unset handle, or one from another process, names no thread of ours;
    // calling into the thread library with it crashes some platforms and
    // "succeeds" on others. Refuse it as an unknown thread would be.
    if (!worker_is_ours() || pthread_cancel(th) != 0) {
        say("cancel failed");
        _exit(1);
    }
    void *r;
    if (pthread_join(th, &r) != 0) {
        say("join failed");
        _exit(1);
    }
    _exit(0);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void m() {
    if (pthread_create(&th, nullptr, tf, nullptr) != 0) {
        say("create failed");
        _exit(1);
    }
    owner = getpid();
}
