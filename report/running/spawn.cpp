#include "running/child.h"
#include "running/descendants.h"
#include "running/sandbox.h"
#include "running/spawn.h"
#include "scenarios/scenarios.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace cancelexit {
namespace {

using std::chrono::milliseconds;

// Running short of processes, descriptors or memory is this process's own
// state, and passes as other runs end.
bool transient(int error) { return error == EAGAIN || error == ENOMEM || error == EMFILE || error == ENFILE; }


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

}  // namespace

[[noreturn]] void spawn_failed(const std::string &what, int error) {
    throw spawn_error(what + ": " + std::strerror(error), transient(error));
}

channel make_pipe() {
    int p[2];
    if (int e = with_retries([&] { return pipe2(p, O_CLOEXEC) == 0; }))
        spawn_failed("pipe", e);
    return {fd(p[1]), fd(p[0])};
}

channel make_terminal() {
    int master, slave;
    termios raw{};
    cfmakeraw(&raw);
    if (int e = with_retries([&] { return openpty(&master, &slave, nullptr, &raw, nullptr) == 0; }))
        spawn_failed("openpty", e);
    cloexec(master);
    cloexec(slave);
    return {fd(slave), fd(master)};
}

namespace {

// --- Starting ---

// What a starting child needs; it shares this process's memory until exec,
// and with `keep_below` set its descriptor table too, until it has a table
// of its own of the descriptors below that number.
struct start_request {
    char *const *argv, *const *envp;
    int out, err;
    pid_t parent;
    int keep_below = 0;
    int error = 0;  // set by the child when exec failed
    bool own_table_refused = false;  // set by the child when close_range failed
    // A host, not one of the report's own tools (gdb attaching to a run):
    // started in the hosts' namespaces where there are some, and without
    // the capabilities that reach other processes when root.
    bool host = false;
    const sandbox_entry *sandbox = nullptr;
};

// Children share the table until one cannot take a table of its own (a
// kernel before close_range's CLOSE_RANGE_UNSHARE, a seccomp filter that
// refuses it, qemu's user mode, whose clone refuses CLONE_FILES): from then
// on each child is given its copy of the whole table by clone, as before.
std::atomic<bool> children_share_the_table{true};

// --- Low descriptors for a thread's children ---

// A child that does not share this process's descriptor table gets a copy
// of it, every descriptor of every run going: each costs the kernel a
// reference taken as it copies and dropped as the child closes it (150 of
// them at 30 runs at once, 12 us a child). A thread that starts runs keeps
// two low descriptors of its own instead, open on /dev/null while it starts
// none, where it lays out its child's stdout and stderr: its child shares
// the table and keeps only the descriptors below them (close_range's
// CLOSE_RANGE_UNSHARE), so that the lower the two, the less is copied.
class start_slots {
  public:
    struct pair {
        int out = -1, err = -1;
    };

    // At least `threads` pairs, of the lowest free descriptors.
    void reserve(unsigned threads) {
        std::lock_guard held(lock_);
        if (placeholder_ < 0)
            placeholder_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
        for (; placeholder_ >= 0 && made_ < threads; ++made_) {
            pair p{fcntl(placeholder_, F_DUPFD_CLOEXEC, 3), fcntl(placeholder_, F_DUPFD_CLOEXEC, 3)};
            if (p.out < 0 || p.err < 0) {
                close_pair(p);
                break;
            }
            free_.push_back(p);
        }
    }
    bool take(pair &p) {
        std::lock_guard held(lock_);
        if (free_.empty())
            return false;
        p = free_.back();
        free_.pop_back();
        return true;
    }
    void give_back(const pair &p) {
        std::lock_guard held(lock_);
        free_.push_back(p);
    }
    // The slot's descriptor back on /dev/null, which closes what was laid
    // out there.
    void empty(int slot) const {
        while (dup3(placeholder_, slot, O_CLOEXEC) < 0 && errno == EINTR) {
        }
    }

  private:
    static void close_pair(const pair &p) {
        if (p.out >= 0)
            close(p.out);
        if (p.err >= 0)
            close(p.err);
    }
    std::mutex lock_;
    std::vector<pair> free_;
    unsigned made_ = 0;
    int placeholder_ = -1;
};

start_slots &slots() {
    static start_slots *all = new start_slots;  // used by threads to the very end
    return *all;
}

// The calling thread's pair, while it has one.
struct thread_slots {
    start_slots::pair p;
    bool held = false;
    thread_slots() { held = slots().take(p); }
    ~thread_slots() {
        if (held)
            slots().give_back(p);
    }
};

// Its lowest part is the stack of the process between that starts a host
// into the hosts' namespaces (see start_through_a_process_between), which
// waits there while the host uses the top.
constexpr size_t start_stack_size = 256 * 1024, entering_stack_size = 16 * 1024;

// A child's environment: this process's without any run's marks, and the
// run's own. Made once a thread and made again only when this process's
// environment changed (setenv gives each entry it sets a new string), the
// marks written into the same two strings each run.
class run_environment {
  public:
    char *const *for_run(const run_marks &marks, bool start_mark) {
        if (!still_current())
            inherit();
        entries_.resize(inherited_);
        run_mark_.assign(run_variable).append(marks.run);
        entries_.push_back(run_mark_.data());
        if (start_mark) {
            start_mark_.assign(CANCELEXIT_START_MARK "=").append(marks.run);
            entries_.push_back(start_mark_.data());
        }
        entries_.push_back(nullptr);
        return entries_.data();
    }

  private:
    bool still_current() const {
        size_t i = 0;
        for (char **e = environ; *e; ++e, ++i)
            if (i >= seen_.size() || seen_[i] != *e)
                return false;
        return i == seen_.size() && !seen_.empty();
    }
    void inherit() {
        seen_.clear();
        entries_.clear();
        for (char **e = environ; *e; ++e) {
            seen_.push_back(*e);
            if (std::strncmp(*e, run_variable.data(), run_variable.size()) != 0 &&
                std::strncmp(*e, CANCELEXIT_START_MARK "=", sizeof CANCELEXIT_START_MARK) != 0)
                entries_.push_back(*e);
        }
        inherited_ = entries_.size();
    }
    std::vector<char *> seen_, entries_;
    size_t inherited_ = 0;
    std::string run_mark_, start_mark_;
};

// What a thread that starts children keeps until it ends: its pair, the
// one stack it starts its children on, made once (a fresh stack per child,
// as posix_spawn maps, costs every other thread's CPU a TLB flush when it
// is unmapped), and its children's command line and environment, made in
// the same memory each run. Given back through a key of the thread
// library's, not as thread_local objects: the C library registers each
// one's destructor with an allocation whose failure it does not survive
// ("failed to register TLS destructor: out of memory" ended the report
// under ulimit -v).
struct starting_thread {
    thread_slots pair;
    std::unique_ptr<char[]> stack{new char[start_stack_size]};
    std::vector<char *> argv;
    run_environment environment;
};

starting_thread &this_starting_thread() {
    static const pthread_key_t key = [] {
        pthread_key_t made = 0;
        pthread_key_create(&made, [](void *kept) { delete static_cast<starting_thread *>(kept); });
        return made;
    }();
    thread_local starting_thread *mine = nullptr;
    if (!mine) {
        mine = new starting_thread;  // memory running out throws here, as anywhere
        pthread_setspecific(key, mine);
    }
    return *mine;
}

// A run's stdout and stderr laid out in the thread's pair until its child
// has started, then the pair emptied again, however the start ended.
struct laid_out {
    const start_slots::pair *p = nullptr;
    laid_out(int out, int err) {
#ifdef SYS_close_range
        if (!children_share_the_table)
            return;
        thread_slots &mine = this_starting_thread().pair;
        if (!mine.held)
            return;
        if (dup3(out, mine.p.out, O_CLOEXEC) < 0 || dup3(err, mine.p.err, O_CLOEXEC) < 0) {
            slots().empty(mine.p.out);
            return;
        }
        p = &mine.p;
#else
        (void)out, (void)err;
#endif
    }
    ~laid_out() {
        if (p) {
            slots().empty(p->out);
            slots().empty(p->err);
        }
    }
};

// The descriptor limit this process was started with, for its children
// (see give_hosts_the_first_descriptor_limit); the soft limit then -1.
std::atomic<rlim_t> hosts_descriptor_limit{RLIM_INFINITY};
std::atomic<bool> hosts_limit_set{false};

// The signals whose disposition this process changed, or was started with
// changed: the child sets them back to the default (exec would keep an
// ignored one, and a handler must not run in the child); the others are the
// default already. Looked at once, in the parent, after the report has set
// its own.
struct changed_signals {
    int signals[NSIG];
    int count = 0;
};

const changed_signals &signals_changed() {
    static const changed_signals changed = [] {
        changed_signals c;
        for (int signal = 1; signal < NSIG; ++signal) {
            struct sigaction now = {};
            if (sigaction(signal, nullptr, &now) == 0 && now.sa_handler != SIG_DFL)
                c.signals[c.count++] = signal;
        }
        return c;
    }();
    return changed;
}

// The child's side, until exec: on its own stack, in this process's memory,
// while the parent thread waits (CLONE_VFORK). Only calls that are safe
// there: no allocation, no locks.
int start_child(void *arg) {
    auto *request = static_cast<start_request *>(arg);
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    const changed_signals &changed = signals_changed();
    for (int i = 0; i < changed.count; ++i)
        sigaction(changed.signals[i], &default_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    // Killed with this process, were it killed before it could clean up.
    // (In the hosts' PID namespace its parent, outside, has no number.)
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != request->parent) {
        request->error = ESRCH;
        _exit(127);
    }
    // The hosts' mounts, their /proc, and the report's working directory
    // there, by its name; entered before the descriptors are laid out,
    // while the namespace's is still in the table.
    if (const sandbox_entry *in = request->sandbox;
        in && (setns(in->mount_namespace, CLONE_NEWNS) != 0 || chdir(in->working_directory) != 0)) {
        request->error = errno;
        _exit(127);
    }
    if (request->host && geteuid() == 0)
        drop_reaching_capabilities();
    // A table of its own before any descriptor is touched: the one it shares
    // is every thread's. Where that cannot be had, the parent starts it again
    // without sharing (unshare is no way out: seccomp filters refuse it).
#ifdef SYS_close_range
    if (request->keep_below > 0 && syscall(SYS_close_range, request->keep_below, ~0U, CLOSE_RANGE_UNSHARE) != 0) {
        request->own_table_refused = true;
        _exit(127);
    }
#endif
    // A process group of its own, killed whole at the run's end, in the
    // report's session, which has no terminal (see keeper.h): a host can
    // neither write to the user's screen nor type into the user's shell. A
    // session of its own for each run would cost the kernel a scheduling
    // group (autogroup) for each.
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (setpgid(0, 0) != 0 || null < 0 || dup2(null, 0) < 0 || dup2(request->out, 1) < 0 || dup2(request->err, 2) < 0 ||
        sigprocmask(SIG_SETMASK, &none, nullptr) != 0) {
        request->error = errno;
        _exit(127);
    }
    // Nothing else this process holds, or was itself started with, is the
    // host's to have.
#ifdef SYS_close_range
    syscall(SYS_close_range, 3, ~0U, 0);
#endif
    // Last: the descriptors open until now may be above the host's limit.
    if (hosts_limit_set) {
        rlimit files{};
        getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = hosts_descriptor_limit;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    execvpe(request->argv[0], request->argv, request->envp);
    request->error = errno;
    _exit(127);
}

// Where a host is started into the hosts' PID namespace from. Where this
// process may leave that namespace again (its own user namespace owns both:
// as root), the starting thread enters it just for the host's start, and
// leaves it at once: a thread that stayed in it could start no more threads.
// Elsewhere (as another user, whose hosts' namespace belongs to a user
// namespace of the report's own, and the report's to the machine's), a
// process of its own between enters it, and starts the host as a child of
// the report's; it costs a run a process.
struct entering_request {
    start_request *host;
    char *stack;
    int flags;
    int *ended;
    pid_t pid = -1;
    int error = 0;
};

int enter_and_start(void *arg) {
    auto *request = static_cast<entering_request *>(arg);
    if (setns(request->host->sandbox->pid_namespace, CLONE_NEWPID) != 0) {
        request->error = errno;
        _exit(0);
    }
    request->pid = clone(start_child, request->stack, request->flags | CLONE_PARENT, request->host, request->ended);
    request->error = request->pid < 0 ? errno : 0;
    _exit(0);
}

pid_t start_through_a_process_between(start_request &request, char *stack, int flags, int *ended) {
    entering_request entering{&request, stack, flags, ended};
    char *entering_stack_top = stack - start_stack_size + entering_stack_size;
    pid_t between =
        clone(enter_and_start, entering_stack_top, CLONE_VM | CLONE_VFORK | CLONE_FILES | SIGCHLD, &entering);
    if (between < 0)
        return -1;
    while (waitpid(between, nullptr, 0) < 0 && errno == EINTR) {
    }
    errno = entering.error;
    return entering.pid;
}

// Cleared when the thread's entry is refused (a seccomp filter refusing
// setns): from then on every host is started through a process between.
std::atomic<bool> threads_enter{true};

// With the calling thread in the hosts' PID namespace for its children:
// the host started, then the thread back in the report's; -1 and errno
// when the host could not be started, or when the thread could not come
// back (the host is then killed: the thread's later children, the report's
// tools and threads among them, would start in the wrong namespace).
pid_t start_from_the_thread(start_request &request, char *stack, int flags, int *ended) {
    const sandbox_entry &in = *request.sandbox;
    pid_t pid = clone(start_child, stack, flags, &request, ended);
    int error = errno;
    if (setns(in.own_pid_namespace, CLONE_NEWPID) != 0) {
        error = errno;
        if (pid > 0) {
            kill(pid, SIGKILL);
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            if (ended && *ended >= 0) {
                close(*ended);
                *ended = -1;
            }
        }
        errno = error;
        return -1;
    }
    errno = error;
    return pid;
}

// Starts the request's child as clone would, in the hosts' namespaces when
// it is to run there: its pid, or -1 and errno.
pid_t clone_start(start_request &request, char *stack, int flags, int *ended) {
    if (!request.sandbox)
        return clone(start_child, stack, flags, &request, ended);
    if (request.sandbox->own_pid_namespace >= 0 && threads_enter) {
        if (setns(request.sandbox->pid_namespace, CLONE_NEWPID) == 0)
            return start_from_the_thread(request, stack, flags, ended);
        threads_enter = false;
    }
    return start_through_a_process_between(request, stack, flags, ended);
}

#ifdef CLONE_PIDFD
std::atomic<bool> clone_gives_pidfd{true};
#endif

// Readable when the child has ended, for a kernel whose clone gives none;
// -1 where it has none at all, and the loop below then looks every few
// milliseconds instead.
fd watch(pid_t pid) {
#ifdef SYS_pidfd_open
    return fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
    return fd();
#endif
}

// Starts the request's child on `stack`: its pid, and its pidfd where clone
// gives one; 0 or the error.
int clone_child(start_request &request, char *stack, pid_t &pid, int &ended) {
    pid = -1;
    ended = -1;
    return with_retries([&] {
        // No handler may run on the child's stack before it has reset them.
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        int flags = CLONE_VM | CLONE_VFORK | SIGCHLD | (request.keep_below > 0 ? CLONE_FILES : 0);
#ifdef CLONE_PIDFD
        if (clone_gives_pidfd)
            flags |= CLONE_PIDFD;
#endif
        pid = clone_start(request, stack, flags, &ended);
        int clone_error = errno;
#ifdef CLONE_PIDFD
        // A clone refusing to share the table is not one without pidfds.
        if (pid < 0 && clone_error == EINVAL && !(flags & CLONE_FILES) && clone_gives_pidfd.exchange(false)) {
            pid = clone_start(request, stack, flags & ~CLONE_PIDFD, nullptr);
            clone_error = errno;
        }
#endif
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        errno = clone_error;
        return pid > 0;
    });
}

// A child that ended at once, unable to take a table of its own.
void reap_refused(pid_t pid, int ended) {
    fd gone(ended);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// A host's request: in the hosts' namespaces where there are some.
void as_a_host(start_request &request) {
    request.host = true;
    request.sandbox = sandbox();
    if (request.sandbox)
        request.parent = 0;
}

}  // namespace

spawned spawn(const std::vector<std::string> &words, int out, int err, const run_marks &marks, bool start_mark,
              bool host) {
    starting_thread &mine = this_starting_thread();
    std::vector<char *> &argv = mine.argv;
    argv.clear();
    for (const std::string &w : words)
        argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    char *const *envp = mine.environment.for_run(marks, start_mark);

    char *stack = mine.stack.get() + start_stack_size;
    signals_changed();  // looked at here, not in the child
    start_request request{argv.data(), envp, out, err, own_pid()};
    laid_out low(out, err);
    if (low.p)
        request = {argv.data(), envp, low.p->out, low.p->err, own_pid(), std::max(low.p->out, low.p->err) + 1};
    if (host)
        as_a_host(request);
    pid_t pid = -1;
    int ended = -1;
    int error = clone_child(request, stack, pid, ended);
    if (request.keep_below > 0 && (error == EINVAL || (!error && request.own_table_refused))) {
        if (!error)
            reap_refused(pid, ended);
        children_share_the_table = false;
        request = {argv.data(), envp, out, err, own_pid()};
        if (host)
            as_a_host(request);
        error = clone_child(request, stack, pid, ended);
    }
    if (error)
        spawn_failed("cannot start " + words[0], error);
    spawned started{pid, fd(ended)};
    if (request.error) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        spawn_failed("cannot start " + words[0], request.error);
    }
    if (started.ended.n < 0)
        started.ended = watch(pid);
    return started;
}

void keep_low_descriptors_for(unsigned threads) { slots().reserve(threads); }

void give_hosts_the_first_descriptor_limit() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == files.rlim_max)
        return;
    hosts_descriptor_limit = files.rlim_cur;
    hosts_limit_set = true;
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
}

}  // namespace cancelexit
