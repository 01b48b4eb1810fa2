// The wait for the blocked reader, a service of the host's (see
// scenarios/host_services.h): until each worker the module started is
// asleep in read, as the kernel shows its thread.

#include "by_hand.h"
#include "interposer.h"
#include "scenarios/host_services.h"
#include "scenarios/scenarios.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

using by_hand::append;
using by_hand::append_number;
using by_hand::contains;

// The wait below runs in a polling loop and must cost little next to the
// process start, so it parses by hand and calls few C library functions:
// each one's first call costs the loader a symbol lookup, about as much as
// a whole look at the worker. The calls that only the kernel sees go
// through syscall(), which the interposer's gettid has looked up already;
// those whose effects a checker or an emulator of the C library must see
// (a read, which MemorySanitizer marks as written, or /proc opened under
// box64) go through the C library's own.

// Reads /proc/TID/FILE whole (small files only); false when it cannot. A
// thread's own entry, not /proc/self/task/TID: what the host looks up in
// /proc stays cached with the process that owns it until that is reaped,
// so the worker's entries go with the worker's own end, and the report
// reaping the host is left none of them to drop.
bool read_task_file(int tid, const char *file, char (&into)[256]) {
    char path[64];
    append(append(append_number(append(path, "/proc/"), tid), "/"), file);
    into[0] = '\0';
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, into, sizeof into - 1);
    close(fd);
    into[n > 0 ? n : 0] = '\0';
    return n > 0;
}

// The first argument in a task's syscall file, "NUMBER ARG0 ARG1 ...", or -1
// when the task is not in a system call ("running").
long first_argument(const char *syscall) {
    while (*syscall && *syscall != ' ')
        ++syscall;
    if (syscall[0] != ' ' || syscall[1] != '0' || syscall[2] != 'x')
        return -1;
    long value = 0;
    for (const char *c = syscall + 3;; ++c) {
        int digit = *c >= '0' && *c <= '9' ? *c - '0' : *c >= 'a' && *c <= 'f' ? *c - 'a' + 10 : -1;
        if (digit < 0)
            return value;
        value = value * 16 + digit;
    }
}

// The state letter of a task's stat file, "TID (NAME) STATE ...", after the
// last ')' since the name may hold any; '\0' when there is none.
char state_of(int tid) {
    char text[256];
    if (!read_task_file(tid, "stat", text))
        return '\0';
    const char *close = nullptr;
    for (const char *c = text; *c; ++c)
        if (*c == ')')
            close = c;
    return close && close[1] == ' ' ? close[2] : '\0';
}

enum class worker_seen { asleep_in_read, not_yet, cannot_tell };

// Whether the worker's thread sleeps reading its pipe. Where the kernel shows
// the thread's current system call, its first argument must be the pipe's
// read end: under an emulator or valgrind the thread is the emulator's, and
// its call number the machine's, not the program's, hence the descriptor
// and not the number (valgrind's own lock is a pipe too, but not the
// worker's). Asleep there means a wait channel of the kernel's pipe read,
// or, where the wait channel says nothing of use (user-mode Linux names
// its own signal code for every thread), an interruptible sleep. Where no
// system call is shown (gVisor), the interposer has seen the worker's pipe
// made, after which the module's next call is the read: an interruptible
// sleep after that is the read's.
worker_seen look_at(const cancelexit_worker &worker) {
    char text[256];
    bool shows_call = read_task_file(worker.tid, "syscall", text);
    if (shows_call) {
        if (first_argument(text) != worker.read_end)
            return worker_seen::not_yet;
        read_task_file(worker.tid, "wchan", text);
        if (contains(text, "pipe_read"))
            return worker_seen::asleep_in_read;
    }
    char state = state_of(worker.tid);
    if (state == 'S')
        return worker_seen::asleep_in_read;
    return state || shows_call ? worker_seen::not_yet : worker_seen::cannot_tell;
}

constexpr int most_workers = 8;

// What is seen of the first `count` pipes the module made: each has its
// thread asleep reading it, or not yet, or the platform cannot tell.
worker_seen workers_seen(int count) {
    cancelexit_worker workers[most_workers];
    if (cancelexit_workers(workers, most_workers) < count)
        return worker_seen::not_yet;
    worker_seen all = worker_seen::asleep_in_read;
    for (int i = 0; i < count && all == worker_seen::asleep_in_read; ++i)
        all = look_at(workers[i]);
    return all;
}

timespec after(const timespec &from, long long ns) {
    long long total = from.tv_nsec + ns;
    return {from.tv_sec + static_cast<time_t>(total / 1000000000), static_cast<long>(total % 1000000000)};
}

bool passed(const timespec &deadline) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// Until the workers' threads are seen asleep in read, or the deadline has
// passed or the platform cannot tell; what was seen last.
worker_seen look_until(int workers, const timespec &deadline) {
    long pause_ns = 5 * 1000;
    worker_seen seen;
    while ((seen = workers_seen(workers)) == worker_seen::not_yet && !passed(deadline)) {
        const timespec between = {0, pause_ns};
        nanosleep(&between, nullptr);
        if (pause_ns < 2 * 1000 * 1000)
            pause_ns *= 2;
    }
    return seen;
}

}  // namespace

// The scenario's point is a worker that is really asleep in read when the
// process ends; ended at once after m, it mostly is not there yet. m itself
// never waits: the host does. It sleeps until the interposer has seen each
// worker's pipe made, the module's last call before its read, and then
// looks at the workers' own threads, at once and then less and less often,
// so that a slow emulator is not flooded, giving up at the limit. The
// kernel's default timer slack would add 50 us to each pause, more than
// most whole waits.
void wait_until_blocked(int workers) {
    long slack = syscall(SYS_prctl, PR_GET_TIMERSLACK, 0L, 0L, 0L, 0L);
    syscall(SYS_prctl, PR_SET_TIMERSLACK, 1L, 0L, 0L, 0L);
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const timespec deadline = after(start, CANCELEXIT_BLOCKED_WAIT_SECONDS * 1000000000LL);
    worker_seen seen = worker_seen::not_yet;
    if (cancelexit_wait_for_pipes(workers, &deadline))
        seen = look_until(workers, deadline);
    if (seen != worker_seen::asleep_in_read)
        fprintf(stderr, "%s\n", seen == worker_seen::cannot_tell ? CANCELEXIT_CANNOT_SEE_BLOCKED : CANCELEXIT_NOT_BLOCKED);
    if (slack > 0)
        syscall(SYS_prctl, PR_SET_TIMERSLACK, slack, 0L, 0L, 0L);
}
