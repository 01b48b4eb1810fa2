/* bench-spawn: what scripts/bench-report measures beside the yardstick:
 *
 *   bench-spawn loop HOST JOBS RUNS
 *     A plain spawn loop: the host of every scenario RUNS times, in the
 *     report's order (every scenario's first run, then the second runs, ...),
 *     on JOBS processes of one thread each that run their share one at a
 *     time, as a report must at the least: posix_spawn with standard input
 *     /dev/null and stdout and stderr through pipes, a pidfd, poll until the
 *     host has ended and both pipes are at their end, all it wrote read, then
 *     the reaping. Prints "WALL USER SYS CUSER CSYS" in seconds: its wall
 *     time, its workers' own CPU, and their hosts' (RUSAGE_CHILDREN; each
 *     sum is exact, its split into user and system the kernel's sampling).
 *     Its hosts' CPU against the yardstick's is what starting them by
 *     posix_spawn costs them against the report's clone on a stack of its
 *     own.
 *   bench-spawn idle COUNT
 *     COUNT idle processes; prints "ready" once all are there.
 *   bench-spawn zombies COUNT
 *     COUNT children that exit at once and are not reaped; prints "ready"
 *     once all are zombies.
 *
 * idle and zombies then wait for SIGTERM or SIGINT, kill and reap what they
 * made, and exit; their children die with them were they killed outright.
 */
#define _GNU_SOURCE
#include "scenarios.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

#define LINKED ""
#define LOADED CANCELEXIT_LOADED_HOST_SUFFIX
#define SCENARIO(id, name, host, status, out, what) {name, host},
static const struct {
    const char *name, *suffix;
} scenarios[] = {CANCELEXIT_SCENARIOS(SCENARIO)};
enum { count = sizeof scenarios / sizeof scenarios[0] };

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static double seconds(struct timeval t) { return t.tv_sec + t.tv_usec / 1e6; }

/* One run: the host started with its output through pipes and watched
 * through a pidfd until it has ended and said all it had to say. */
static int run_one(const char *program, const char *scenario) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    char *argv[] = {(char *)program, (char *)scenario, NULL};
    pid_t pid;
    int failed = posix_spawn(&pid, program, &actions, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    if (failed) {
        errno = failed;
        return -1;
    }
    struct pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {(int)syscall(SYS_pidfd_open, pid, 0), POLLIN, 0}};
    const int ended = fds[2].fd;
    char buf[65536];
    while (fds[0].fd >= 0 || fds[1].fd >= 0 || fds[2].fd >= 0) {
        if (poll(fds, 3, -1) < 0)
            continue;
        for (int i = 0; i < 2; ++i)
            if ((fds[i].revents & POLLIN) ? read(fds[i].fd, buf, sizeof buf) <= 0 : fds[i].revents != 0)
                fds[i].fd = -1;
        if (fds[2].revents)
            fds[2].fd = -1;
    }
    close(out[0]);
    close(err[0]);
    close(ended);
    while (waitpid(pid, NULL, 0) < 0) {
    }
    return 0;
}

/* One of the loop's workers: runs first, first + jobs, ... one at a time,
 * then writes its own CPU and its hosts' to `to`. */
static void worker(char programs[][4096], long first, long jobs, long total, int to) {
    prctl(PR_SET_PDEATHSIG, SIGKILL); /* ends with the loop, were it stopped */
    for (long run = first; run < total; run += jobs) {
        int i = (int)(run % count);
        if (run_one(programs[i], scenarios[i].name) != 0) {
            perror(programs[i]);
            _exit(2);
        }
    }
    struct rusage self, children;
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    double cpu[4] = {seconds(self.ru_utime), seconds(self.ru_stime), seconds(children.ru_utime),
                     seconds(children.ru_stime)};
    _exit(write(to, cpu, sizeof cpu) == sizeof cpu ? 0 : 2);
}

/* The host of every scenario RUNS times. */
static int loop(char programs[][4096], long jobs, long runs) {
    int p[2];
    if (jobs < 1 || pipe(p) != 0)
        return 2;
    double start = now();
    for (long w = 0; w < jobs; ++w)
        if (fork() == 0)
            worker(programs, w, jobs, runs * count, p[1]);
    close(p[1]);
    int status, failed = 0;
    while (wait(&status) > 0)
        failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    double wall = now() - start, sum[4] = {0}, cpu[4];
    while (read(p[0], cpu, sizeof cpu) == sizeof cpu)
        for (int i = 0; i < 4; ++i)
            sum[i] += cpu[i];
    printf("%.4f %.4f %.4f %.4f %.4f\n", wall, sum[0], sum[1], sum[2], sum[3]);
    return failed ? 2 : 0;
}

/* Children that pause, or exit at once and stay zombies, until told to go:
 * then each is killed and reaped here, so that none is left to anyone else. */
static int others(long n, int zombies) {
    signal(SIGTERM, SIG_DFL); /* waited for below, even if ignored by whoever started this */
    signal(SIGINT, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, NULL);
    pid_t parent = getpid(), *made = calloc((size_t)n, sizeof *made);
    long m = 0;
    for (; made && m < n; ++m) {
        pid_t pid = fork();
        if (pid < 0) {
            perror("fork");
            break;
        }
        if (pid == 0) {
            if (zombies)
                _exit(0);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(0);
            for (;;)
                pause();
        }
        made[m] = pid;
    }
    siginfo_t info;
    for (long i = 0; zombies && i < m; ++i) /* ended, not reaped */
        waitid(P_PID, (id_t)made[i], &info, WEXITED | WNOWAIT);
    printf("ready\n");
    fflush(stdout);
    int told;
    sigwait(&stop, &told);
    for (long i = 0; i < m; ++i)
        kill(made[i], SIGKILL);
    while (wait(NULL) > 0) {
    }
    return 0;
}

int main(int argc, char **argv) {
    static char programs[count][4096];
    if (argc == 5 && strcmp(argv[1], "loop") == 0) {
        for (int i = 0; i < count; ++i)
            snprintf(programs[i], sizeof programs[i], "%s%s", argv[2], scenarios[i].suffix);
        /* Its start mark asked for, as the report and the yardstick ask. */
        setenv(CANCELEXIT_START_MARK, "bench-spawn.1", 1);
        return loop(programs, atol(argv[3]), atol(argv[4]));
    }
    if (argc == 3 && strcmp(argv[1], "idle") == 0)
        return others(atol(argv[2]), 0);
    if (argc == 3 && strcmp(argv[1], "zombies") == 0)
        return others(atol(argv[2]), 1);
    fprintf(stderr, "usage: bench-spawn loop HOST JOBS RUNS | idle COUNT | zombies COUNT\n");
    return 2;
}
