// cancelexit-remote [--start-mark MARK] [--signal-mark MARK] HOST SCENARIO:
// runs a host for a report on another machine (through ssh, say), and kills
// it, with all it started, when the connection is gone. A host blocked in its scenario never writes, so it
// would never learn by itself that nobody reads its output any more: this
// program watches its standard output for the reader's end instead. It is
// the reaper of the host's orphans, so that what the host started outside
// its group (setsid, a double fork) is killed too, and the host dies with
// it. The report gives it the run's marks on its command line, since ssh
// carries no environment: the start mark the host writes, and the mark of
// this program's own last line, which the host is never shown.

#include "scenarios/scenarios.h"

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int usage_status = 2, setup_failed = 125;

const char *signal_mark = nullptr;

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "cancelexit-remote: %s: %s\n", what, strerror(errno));
    _exit(setup_failed);
}

// The host's own end, passed on: its status, or its signal.
[[noreturn]] void end_as(int status) {
    if (WIFSIGNALED(status)) {
        if (signal_mark)
            fprintf(stderr, CANCELEXIT_REMOTE_SIGNALLED "%d %s\n", WTERMSIG(status), signal_mark);
        else
            fprintf(stderr, CANCELEXIT_REMOTE_SIGNALLED "%d\n", WTERMSIG(status));
        signal(WTERMSIG(status), SIG_DFL);
        kill(getpid(), WTERMSIG(status));
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : setup_failed);
}

// This program's children: the host, then the host's orphans. The kernel
// lists them in /proc/self/task/PID/children (one thread here, so one
// list); where it does not, all of /proc is looked through.
int children(pid_t *into, int most) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/children", static_cast<int>(getpid()));
    FILE *list = fopen(path, "r");
    int n = 0;
    if (list) {
        for (int pid; n < most && fscanf(list, "%d", &pid) == 1;)
            into[n++] = pid;
        fclose(list);
        return n;
    }
    DIR *proc = opendir("/proc");
    for (dirent *e; proc && n < most && (e = readdir(proc));) {
        char stat_path[300], text[512];
        snprintf(stat_path, sizeof stat_path, "/proc/%s/stat", e->d_name);
        FILE *stat = e->d_name[0] >= '1' && e->d_name[0] <= '9' ? fopen(stat_path, "r") : nullptr;
        if (!stat)
            continue;
        size_t got = fread(text, 1, sizeof text - 1, stat);
        fclose(stat);
        text[got] = 0;
        const char *after_name = strrchr(text, ')');
        int parent = 0;
        if (after_name && sscanf(after_name + 1, " %*c %d", &parent) == 1 && parent == getpid())
            into[n++] = atoi(e->d_name);
    }
    if (proc)
        closedir(proc);
    return n;
}

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// Kills every process the host started that is still there, round after
// round (each killed may leave orphans in turn), for two seconds at most
// whatever they do. A group goes along where only descendants can be in
// it: one that the process leads, or any of a session a descendant made.
void kill_what_the_host_left() {
    constexpr double at_most = 2;
    const pid_t own_session = getsid(0);
    for (double until = now() + at_most; now() < until;) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        pid_t found[1024];
        int n = children(found, 1024);
        if (n == 0)
            return;
        for (int i = 0; i < n; ++i) {
            pid_t group = getpgid(found[i]), session = getsid(found[i]);
            kill(found[i], SIGKILL);
            if (group > 1 && (group == found[i] || (session > 0 && session != own_session)))
                kill(-group, SIGKILL);
        }
        usleep(1000);  // for the killed to die
    }
}

// Kept here, and wiped from the command line the host could read in /proc.
const char *taken_secretly(char *word) {
    const char *kept = strdup(word);
    memset(word, 0, strlen(word));
    return kept;
}

}  // namespace

int main(int argc, char **argv) {
    const char *start_mark = nullptr;
    for (; argc > 2 && (strcmp(argv[1], "--start-mark") == 0 || strcmp(argv[1], "--signal-mark") == 0);
         argc -= 2, argv += 2)
        if (strcmp(argv[1], "--start-mark") == 0)
            start_mark = argv[2];
        else
            signal_mark = taken_secretly(argv[2]);
    if (argc < 2) {
        fputs("Usage: cancelexit-remote [--start-mark MARK] [--signal-mark MARK] HOST SCENARIO\n"
              "Runs HOST SCENARIO, and kills it when nobody reads its output any more.\n",
              stderr);
        return usage_status;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t self = getpid();
    pid_t host = fork();
    if (host < 0)
        fail("fork");
    if (host == 0) {
        // Killed with this program, were sshd to kill it outright.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != self)
            _exit(setup_failed);
        setpgid(0, 0);
        // ssh carries no environment: the report's request for the host's
        // start mark is made here again, and the mark comes back on stderr.
        if (start_mark)
            setenv(CANCELEXIT_START_MARK, start_mark, 1);
        execv(argv[1], argv + 1);
        fail(argv[1]);
    }
    setpgid(host, host);
    // Readable once the host has ended; without pidfds, looked at often.
    int ended_fd = -1;
#ifdef SYS_pidfd_open
    ended_fd = static_cast<int>(syscall(SYS_pidfd_open, host, 0));
#endif
    for (;;) {
        int status;
        pid_t ended = waitpid(host, &status, WNOHANG);
        if (ended == host) {
            kill(-host, SIGKILL);  // what it left in its group
            kill_what_the_host_left();
            end_as(status);
        }
        if (ended < 0 && errno != EINTR)
            fail("waitpid");
        // The reader's end gone shows as an error or hang-up on the writer's.
        pollfd watched[2] = {{STDOUT_FILENO, 0, 0}, {ended_fd, POLLIN, 0}};
        if (poll(watched, 2, ended_fd < 0 ? 10 : -1) > 0 && (watched[0].revents & (POLLERR | POLLHUP | POLLNVAL))) {
            kill(-host, SIGKILL);
            waitpid(host, &status, 0);
            kill_what_the_host_left();
            _exit(setup_failed);
        }
    }
}
