// cancelexit-remote HOST SCENARIO: runs a host for a report on another
// machine (through ssh, say), and kills it, with all it started, when the
// connection is gone. A host blocked in its scenario never writes, so it
// would never learn by itself that nobody reads its output any more: this
// program watches its standard output for the reader's end instead.

#include "scenarios.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int usage_status = 2, setup_failed = 125;

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "cancelexit-remote: %s: %s\n", what, strerror(errno));
    _exit(setup_failed);
}

// The host's own end, passed on: its status, or its signal.
[[noreturn]] void end_as(int status) {
    if (WIFSIGNALED(status)) {
        fprintf(stderr, CANCELEXIT_REMOTE_SIGNALLED "%d\n", WTERMSIG(status));
        signal(WTERMSIG(status), SIG_DFL);
        kill(getpid(), WTERMSIG(status));
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : setup_failed);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fputs("Usage: cancelexit-remote HOST SCENARIO\n"
              "Runs HOST SCENARIO, and kills it when nobody reads its output any more.\n",
              stderr);
        return usage_status;
    }
    pid_t host = fork();
    if (host < 0)
        fail("fork");
    if (host == 0) {
        setpgid(0, 0);
        // ssh carries no environment: the report's request for the host's
        // start mark is made here again, and the mark comes back on stderr.
        setenv(CANCELEXIT_START_MARK, "1", 1);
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
            end_as(status);
        }
        if (ended < 0 && errno != EINTR)
            fail("waitpid");
        // The reader's end gone shows as an error or hang-up on the writer's.
        pollfd watched[2] = {{STDOUT_FILENO, 0, 0}, {ended_fd, POLLIN, 0}};
        if (poll(watched, 2, ended_fd < 0 ? 10 : -1) > 0 && (watched[0].revents & (POLLERR | POLLHUP | POLLNVAL))) {
            kill(-host, SIGKILL);
            waitpid(host, &status, 0);
            _exit(setup_failed);
        }
    }
}
