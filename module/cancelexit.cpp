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
// Set first thing on the worker's own thread: some C libraries store th only
// after the new thread may already be running (and failing).
__thread bool on_worker;

// Failure lines must survive the immediate end that follows them, whatever
// standard output is: a harness reads them through a pipe.
void say(const char *line) {
    puts(line);
    fflush(stdout);
}

void *tf(void *arg) {
    (void)arg;
    on_worker = true;
    int fds[2];
    char buf[10];
    if (pipe(fds) != 0) {
        say("pipe failed");
        exit(1);
    }
    (void)read(fds[0], buf, sizeof buf);
    say("read returned");
    exit(1);
}

// A forked child has a copy of th but not the thread it names.
bool worker_is_ours() { return !pthread_equal(th, pthread_t()) && owner == getpid(); }

__attribute__((destructor)) void dest() {
    // A worker that failed calls exit itself, so the hook then runs on the
    // worker's own thread: cancelling or joining it would hang or abort. Its
    // line is already written.
    if (on_worker)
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
