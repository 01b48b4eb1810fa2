#include "child.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char **environ;

namespace cancelexit {
namespace {

using clock = std::chrono::steady_clock;

struct fd {
    int n = -1;
    fd() = default;
    explicit fd(int n) : n(n) {}
    fd(fd &&o) noexcept : n(o.n) { o.n = -1; }
    fd &operator=(fd &&o) noexcept {
        std::swap(n, o.n);
        return *this;
    }
    ~fd() {
        if (n >= 0)
            close(n);
    }
};

[[noreturn]] void fail(const std::string &what) { throw spawn_error(what + ": " + std::strerror(errno)); }

void cloexec(int n) { fcntl(n, F_SETFD, FD_CLOEXEC); }

// The child's end and the parent's end of one output channel.
struct channel {
    fd child, parent;
};

channel make_pipe() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        fail("pipe");
    return {fd(p[1]), fd(p[0])};
}

// Raw output, so that the bytes read back are the bytes written (no \r\n).
channel make_terminal() {
    int master, slave;
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0)
        fail("openpty");
    cloexec(master);
    cloexec(slave);
    return {fd(slave), fd(master)};
}

pid_t spawn(const std::vector<std::string> &words, int out, int err) {
    std::vector<char *> argv;
    for (const std::string &w : words)
        argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid;
    int r = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (r != 0) {
        errno = r;
        fail("cannot start " + words[0]);
    }
    return pid;
}

// Readable when the child has ended; -1 where the kernel has no pidfd, and
// the loop below then looks every few milliseconds instead.
fd watch(pid_t pid) {
#ifdef SYS_pidfd_open
    return fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#else
    return fd();
#endif
}

bool has_ended(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Appends what is there; false at end of file (EIO from a terminal whose
// other side is gone counts as that).
bool take(int from, std::string &into) {
    char buf[4096];
    ssize_t n = read(from, buf, sizeof buf);
    if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
        return true;
    }
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

int ms_until(clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

child_result run_child(const std::vector<std::string> &argv, std::chrono::milliseconds timeout, output_to to) {
    if (argv.empty())
        throw spawn_error("empty command");
    channel out = to == output_to::terminal ? make_terminal() : make_pipe();
    channel err = make_pipe();

    auto start = clock::now();
    auto deadline = start + timeout;
    pid_t pid = spawn(argv, out.child.n, err.child.n);
    out.child = fd();
    err.child = fd();
    fd ended = watch(pid);

    child_result result;
    std::string *sinks[] = {&result.out, &result.err};
    bool open[] = {true, true};
    bool child_gone = false;
    // Until the child has ended and everything it wrote is read, or the time
    // is up. Once it has ended, the rest of its group is killed: output then
    // ends as soon as the last writer is gone.
    while ((!child_gone || open[0] || open[1]) && clock::now() < deadline) {
        pollfd fds[3] = {{open[0] ? out.parent.n : -1, POLLIN, 0},
                         {open[1] ? err.parent.n : -1, POLLIN, 0},
                         {child_gone ? -1 : ended.n, POLLIN, 0}};
        int wait_ms = ms_until(deadline);
        if (ended.n < 0 && !child_gone)
            wait_ms = std::min(wait_ms, 5);
        if (poll(fds, 3, wait_ms) < 0 && errno != EINTR)
            fail("poll");
        for (int i = 0; i < 2; ++i)
            if (open[i] && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                open[i] = take(fds[i].fd, *sinks[i]);
        if (!child_gone && has_ended(pid)) {
            child_gone = true;
            kill(-pid, SIGKILL);  // the leader is a zombie: the group id is still ours
        }
    }
    if (!child_gone)
        kill(-pid, SIGKILL);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.seconds = std::chrono::duration<double>(clock::now() - start).count();
    if (!child_gone) {
        result.how = ending::timed_out;
    } else if (WIFSIGNALED(status)) {
        result.how = ending::signalled;
        result.signal = WTERMSIG(status);
    } else {
        result.status = WEXITSTATUS(status);
    }
    return result;
}

std::string signal_name(int signal) {
    if (const char *abbrev = sigabbrev_np(signal))
        return std::string("SIG") + abbrev;
    return "signal " + std::to_string(signal);
}

}  // namespace cancelexit
