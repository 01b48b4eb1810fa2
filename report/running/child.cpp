#include "child.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <memory>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace cancelexit {
namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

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

// Running short of processes, descriptors or memory is this process's own
// state, and passes as other runs end.
bool transient(int error) { return error == EAGAIN || error == ENOMEM || error == EMFILE || error == ENFILE; }

[[noreturn]] void fail(const std::string &what, int error) {
    throw spawn_error(what + ": " + std::strerror(error), transient(error));
}

// Tries again, at growing intervals for a few seconds, while the failure is
// transient; returns the last errno, 0 on success.
template <typename F> int with_retries(F attempt) {
    milliseconds pause(1);
    for (int tries = 0;; ++tries) {
        errno = 0;
        if (attempt())
            return 0;
        int error = errno;
        if (!transient(error) || tries == 12 || stopped())
            return error;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, milliseconds(1000));
    }
}

void cloexec(int n) { fcntl(n, F_SETFD, FD_CLOEXEC); }

// The child's end and the parent's end of one output channel.
struct channel {
    fd child, parent;
};

channel make_pipe() {
    int p[2];
    if (int e = with_retries([&] { return pipe2(p, O_CLOEXEC) == 0; }))
        fail("pipe", e);
    return {fd(p[1]), fd(p[0])};
}

// Raw output, so that the bytes read back are the bytes written (no \r\n).
channel make_terminal() {
    int master, slave;
    termios raw{};
    cfmakeraw(&raw);
    if (int e = with_retries([&] { return openpty(&master, &slave, nullptr, &raw, nullptr) == 0; }))
        fail("openpty", e);
    cloexec(master);
    cloexec(slave);
    return {fd(slave), fd(master)};
}

// --- Every running child, for a signal handler to kill ---

constexpr int most_children = 1024;
std::atomic<pid_t> running[most_children];
std::atomic<bool> stopping{false};

int note_running(pid_t pid) {
    for (int i = 0;; i = (i + 1) % most_children) {
        pid_t free = 0;
        if (running[i].compare_exchange_strong(free, pid))
            return i;
    }
}

bool is_running_child(pid_t pid) {
    for (const auto &slot : running)
        if (slot.load() == pid)
            return true;
    return false;
}

// --- Descendants that left the group ---

// Each run's children carry a mark in their environment; a descendant that
// left the run's group and lost its parent becomes this process's child
// (see adopt_orphans) and is told apart by that mark.
std::string mark_of_run() {
    static std::atomic<unsigned long> runs{0};
    return "CANCELEXIT_RUN=" + std::to_string(getpid()) + "." + std::to_string(++runs);
}

std::vector<pid_t> children_of_this_process() {
    std::vector<pid_t> children;
    const pid_t self = getpid();
    for (const std::string &pid : entries_of("/proc"))
        if (task_stat stat; read_stat("/proc/" + pid + "/stat", stat) && stat.parent == self)
            children.push_back(static_cast<pid_t>(std::atol(pid.c_str())));
    return children;
}

void kill_and_reap(pid_t pid) {
    kill(-pid, SIGKILL);  // a leader of its own group takes the group along
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Killing one may orphan its own children in turn: until none is left.
void kill_orphans_with(const std::string &mark) {
    for (bool found = true; found;) {
        found = false;
        for (pid_t child : children_of_this_process())
            if (!is_running_child(child) && (mark.empty() || carries_mark(child, mark))) {
                kill_and_reap(child);
                found = true;
            }
    }
}

// --- Starting ---

// What a starting child needs; it shares this process's memory until exec.
struct start_request {
    char *const *argv, *const *envp;
    int out, err;
    int error = 0;  // set by the child when exec failed
};

// The child's side, until exec: on its own stack, in this process's memory,
// while the parent thread waits (CLONE_VFORK). Only calls that are safe
// there: no allocation, no locks.
int start_child(void *arg) {
    auto *request = static_cast<start_request *>(arg);
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        sigaction(signal, &default_action, nullptr);  // fails harmlessly for SIGKILL, SIGSTOP and the reserved
    sigset_t none;
    sigemptyset(&none);
    int null = open("/dev/null", O_RDONLY);
    if (setpgid(0, 0) != 0 || null < 0 || dup2(null, 0) < 0 || dup2(request->out, 1) < 0 ||
        dup2(request->err, 2) < 0 || sigprocmask(SIG_SETMASK, &none, nullptr) != 0) {
        request->error = errno;
        _exit(127);
    }
    execvpe(request->argv[0], request->argv, request->envp);
    request->error = errno;
    _exit(127);
}

// Each thread starts its children on one stack of its own, made once: a
// fresh stack per child (as posix_spawn maps) costs every other thread's
// CPU a TLB flush when it is unmapped.
char *start_stack_top() {
    constexpr size_t size = 256 * 1024;
    thread_local std::unique_ptr<char[]> stack(new char[size]);
    return stack.get() + size;
}

pid_t spawn(const std::vector<std::string> &words, int out, int err, const std::string &mark) {
    std::vector<char *> argv;
    for (const std::string &w : words)
        argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "CANCELEXIT_RUN=", 15) != 0)
            envp.push_back(*e);
    envp.push_back(const_cast<char *>(mark.c_str()));
    envp.push_back(nullptr);

    char *stack = start_stack_top();
    start_request request{argv.data(), envp.data(), out, err};
    pid_t pid = -1;
    int error = with_retries([&] {
        // No handler may run on the child's stack before it has reset them.
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        pid = clone(start_child, stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &request);
        int clone_error = errno;
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        errno = clone_error;
        return pid > 0;
    });
    if (error)
        fail("cannot start " + words[0], error);
    if (request.error) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        fail("cannot start " + words[0], request.error);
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

// --- Collecting output ---

// Keeps the head and the tail of a stream, `keep` bytes at most in all.
class keeper {
  public:
    explicit keeper(size_t keep) : half_(std::max<size_t>(keep / 2, 1)) {}

    void add(const char *bytes, size_t n) {
        bytes_ += n;
        size_t to_head = std::min(n, half_ - std::min(half_, head_.size()));
        head_.append(bytes, to_head);
        tail_.append(bytes + to_head, n - to_head);
        if (tail_.size() > 2 * half_)
            tail_.erase(0, tail_.size() - half_);
    }

    void into(std::string &text, kept &k) {
        if (tail_.size() > half_)
            tail_.erase(0, tail_.size() - half_);
        k.bytes = bytes_;
        k.at = head_.size();
        text = head_ + tail_;
    }

  private:
    size_t half_;
    std::string head_, tail_;
    uint64_t bytes_ = 0;
};

// Takes what is there; false at end of file (EIO from a terminal whose other
// side is gone counts as that).
bool take(int from, keeper &into) {
    char buf[65536];
    ssize_t n = read(from, buf, sizeof buf);
    if (n > 0) {
        into.add(buf, static_cast<size_t>(n));
        return true;
    }
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

int ms_until(clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// A child's output streams and its end, read together.
struct watched {
    fd *streams[2];
    keeper *keepers[2];
    bool open[2] = {true, true};
    fd ended;

    bool streams_open() const { return open[0] || open[1]; }

    // Reads what comes until `until` or, with `child` not null, until the
    // child has ended; true when it has.
    bool read_until(clock::time_point until, pid_t child) {
        while (clock::now() < until && (child || streams_open())) {
            pollfd fds[3] = {{open[0] ? streams[0]->n : -1, POLLIN, 0},
                             {open[1] ? streams[1]->n : -1, POLLIN, 0},
                             {child ? ended.n : -1, POLLIN, 0}};
            int wait_ms = ms_until(until);
            if (child && ended.n < 0)
                wait_ms = std::min(wait_ms, 5);
            if (poll(fds, 3, wait_ms) < 0 && errno != EINTR)
                fail("poll", errno);
            for (int i = 0; i < 2; ++i)
                if (open[i] && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    open[i] = take(fds[i].fd, *keepers[i]);
            if (child && has_ended(child))
                return true;
        }
        return false;
    }
};

}  // namespace

child_result run_child(const std::vector<std::string> &argv, milliseconds timeout, output_to to, size_t keep,
                       bool backtrace) {
    if (argv.empty())
        throw spawn_error("empty command");
    if (stopped())
        throw spawn_error("stopped");
    channel out = to == output_to::terminal ? make_terminal() : make_pipe();
    channel err = make_pipe();
    const std::string mark = mark_of_run();

    auto start = clock::now();
    pid_t pid = spawn(argv, out.child.n, err.child.n, mark);
    int slot = note_running(pid);
    if (stopping)
        kill(-pid, SIGKILL);
    out.child = fd();
    err.child = fd();

    keeper out_keeper(keep), err_keeper(keep);
    watched w{{&out.parent, &err.parent}, {&out_keeper, &err_keeper}, {true, true}, watch(pid)};

    bool ended = w.read_until(start + timeout, pid);
    diagnosis diag;
    if (!ended && !stopped()) {
        std::vector<pid_t> processes = processes_of(pid, mark);
        diag.threads = threads_of(processes);
        if (backtrace && !attach_backtraces(processes, diag.backtrace, diag.why_no_backtrace))
            diag.backtrace.clear();
    }
    // The leader may be a zombie now: its group id is still this run's.
    kill(-pid, SIGKILL);
    // What the group wrote is read to its end. Writers still there after a
    // while left the group; they are found, killed, and the run is judged by
    // the child's own end, not by them.
    constexpr milliseconds grace(50), after_orphans(500);
    w.read_until(clock::now() + grace, 0);
    if (w.streams_open()) {
        kill_orphans_with(mark);
        w.read_until(clock::now() + after_orphans, 0);
    }

    running[slot] = 0;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    child_result result;
    out_keeper.into(result.out, result.out_kept);
    err_keeper.into(result.err, result.err_kept);
    result.seconds = std::chrono::duration<double>(clock::now() - start).count();
    result.diag = std::move(diag);
    if (!ended) {
        result.how = ending::timed_out;
    } else if (WIFSIGNALED(status)) {
        result.how = ending::signalled;
        result.signal = WTERMSIG(status);
    } else {
        result.status = WEXITSTATUS(status);
    }
    return result;
}

void adopt_orphans() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

void kill_every_descendant() { kill_orphans_with(""); }

void stop_every_run() {
    stopping = true;
    for (auto &slot : running)
        if (pid_t pid = slot.load())
            kill(-pid, SIGKILL);
}

bool stopped() { return stopping; }

std::string signal_name(int signal) {
    if (const char *abbrev = sigabbrev_np(signal))
        return std::string("SIG") + abbrev;
    return "signal " + std::to_string(signal);
}

}  // namespace cancelexit
