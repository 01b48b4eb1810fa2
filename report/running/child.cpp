#include "child.h"
#include "sandbox.h"
#include "scenarios.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <functional>
#include <random>
#include <sys/resource.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <memory>
#include <mutex>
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
std::atomic<unsigned long> running_run[most_children];  // the number in each one's run mark
std::atomic<bool> stopping{false};

int note_running(pid_t pid, unsigned long run) {
    for (int i = 0;; i = (i + 1) % most_children) {
        pid_t free = 0;
        if (running[i].compare_exchange_strong(free, pid)) {
            running_run[i] = run;
            return i;
        }
    }
}

bool is_running_child(pid_t pid) {
    for (const auto &slot : running)
        if (slot.load() == pid)
            return true;
    return false;
}

bool is_running_run(unsigned long run) {
    for (int i = 0; i < most_children; ++i)
        if (running[i].load() && running_run[i].load() == run)
            return true;
    return false;
}

// This process, as its children see it: looked up once the report runs
// (see adopt_orphans), where it no longer forks.
std::atomic<pid_t> self{0};

pid_t own_pid() {
    pid_t pid = self.load();
    return pid ? pid : getpid();
}

// --- Descendants that left the group ---

// Each run's children carry a mark in their environment; a descendant that
// left the run's group and lost its parent becomes this process's child
// (see adopt_orphans) and is told apart by that mark. The mark holds a
// number drawn for this report, so that no process started before it, nor
// by anyone else, can carry one of its marks.
constexpr std::string_view run_variable = "CANCELEXIT_RUN=";

std::string drawn_number() {
    std::random_device random;
    char hex[33];
    std::snprintf(hex, sizeof hex, "%08x%08x%08x%08x", random(), random(), random(), random());
    return hex;
}

const std::string &report_number() {
    static const std::string drawn = drawn_number();
    return drawn;
}

std::string run_variable_of(const run_marks &marks) { return std::string(run_variable) + marks.run; }

// The run's number in "REPORT.RUN", when REPORT is this report's; 0 when not.
unsigned long number_of_run(std::string_view mark) {
    const std::string &report = report_number();
    if (mark.size() < report.size() + 2 || mark.compare(0, report.size(), report) != 0 || mark[report.size()] != '.')
        return 0;
    unsigned long run = 0;
    for (char c : mark.substr(report.size() + 1)) {
        if (c < '0' || c > '9' || run > (~0UL - 9) / 10)
            return 0;
        run = run * 10 + static_cast<unsigned long>(c - '0');
    }
    return run;
}

// The run whose mark a process carries, 0 when none of this report's.
unsigned long run_of_process(pid_t pid) {
    std::string environment = read_whole("/proc/" + std::to_string(pid) + "/environ");
    for (size_t at = 0; at < environment.size();) {
        size_t end = environment.find('\0', at);
        std::string_view entry(environment.data() + at, (end == std::string::npos ? environment.size() : end) - at);
        if (entry.substr(0, run_variable.size()) == run_variable)
            return number_of_run(entry.substr(run_variable.size()));
        at = end == std::string::npos ? environment.size() : end + 1;
    }
    return 0;
}

// The kernel gives a subreaper's orphans to its first thread, which starts
// no run of its own while other threads run them (see run_all): its
// children are the orphans, and the runs started by it, if any.
// Those that a run left in the hosts' namespace are its reaper's children
// (see sandbox.h), which reaps them; the reaper itself is not a run's.
std::vector<pid_t> orphans() {
    std::vector<pid_t> found = children_of_thread(own_pid());
    if (pid_t reaper = sandbox_reaper()) {
        std::erase(found, reaper);
        for (pid_t orphan : children_of_thread(reaper))
            found.push_back(orphan);
    }
    std::erase_if(found, is_running_child);
    return found;
}

bool reaped(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == pid; }

// Its group goes too where only the report's descendants can be in it: a
// group it leads, or any group of a session that a descendant made.
void kill_with_all_it_started(pid_t pid) {
    pid_t group = getpgid(pid), session = getsid(pid);
    std::vector<pid_t> started = descendants_of(pid);
    kill(pid, SIGKILL);
    if (group > 1 && (group == pid || (session > 0 && session != getsid(0))) && !is_running_child(group))
        kill(-group, SIGKILL);
    for (pid_t d : descendants_of(pid))
        started.push_back(d);
    for (pid_t d : started)
        kill(d, SIGKILL);
}

// Kills the orphans that `wanted` picks, with all they started, round after
// round (each killed may leave orphans in turn), until none is left, the
// report is stopped, or `until`; dead orphans are reaped whoever they were.
// How many were still there at the end.
size_t kill_orphans(const std::function<bool(pid_t)> &wanted, clock::time_point until, bool even_when_stopped) {
    std::vector<pid_t> killed;
    for (;;) {
        size_t left = 0;
        bool new_one = false, reaped_one = false;
        for (pid_t orphan : orphans()) {
            if (reaped(orphan)) {
                // What it started became ours as it ended, after the list
                // was read: only another round sees it.
                reaped_one = true;
                continue;
            }
            if (!wanted(orphan))
                continue;
            ++left;
            kill_with_all_it_started(orphan);
            if (std::find(killed.begin(), killed.end(), orphan) == killed.end()) {
                killed.push_back(orphan);
                new_one = true;
            }
        }
        if ((left == 0 && !reaped_one) || clock::now() >= until || (stopped() && !even_when_stopped))
            return left;
        if (!new_one && !reaped_one)  // only the killed, not dead yet
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// The processes of a run: the child and its descendants, and the orphans
// carrying the run's mark, or still in its group, with theirs.
std::vector<pid_t> processes_of(pid_t child, const std::string &mark) {
    std::vector<pid_t> found = {child};
    for (pid_t d : descendants_of(child))
        found.push_back(d);
    for (pid_t orphan : orphans())
        if (carries_mark(orphan, mark) || getpgid(orphan) == child) {
            found.push_back(orphan);
            for (pid_t d : descendants_of(orphan))
                found.push_back(d);
        }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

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

// Its lowest part is the stack of the process that starts a host into the
// hosts' namespaces (see clone_start), which waits there while the host
// uses the top.
constexpr size_t start_stack_size = 256 * 1024, entering_stack_size = 16 * 1024;

// What a thread that starts children keeps until it ends: its pair, and the
// one stack it starts its children on, made once (a fresh stack per child,
// as posix_spawn maps, costs every other thread's CPU a TLB flush when it
// is unmapped). Given back through a key of the thread library's, not as
// thread_local objects: the C library registers each one's destructor with
// an allocation whose failure it does not survive ("failed to register TLS
// destructor: out of memory" ended the report under ulimit -v).
struct starting_thread {
    thread_slots pair;
    std::unique_ptr<char[]> stack{new char[start_stack_size]};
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

// The top of the thread's stack for its children (see starting_thread).
char *start_stack_top() { return this_starting_thread().stack.get() + start_stack_size; }

// Where a host is started into the hosts' PID namespace from: a process of
// its own, which can enter it (a thread that entered it could start no more
// threads, and, as a user other than root, never leave it again) and then
// starts the host as a child of the report's.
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

// Starts the request's child as clone would, in the hosts' namespaces when
// it is to run there: its pid, or -1 and errno.
pid_t clone_start(start_request &request, char *stack, int flags, int *ended) {
    if (!request.sandbox)
        return clone(start_child, stack, flags, &request, ended);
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

// This process's environment without any run's marks: every child's, with
// its own marks added.
std::vector<char *> inherited_environment() {
    std::vector<char *> entries;
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, run_variable.data(), run_variable.size()) != 0 &&
            std::strncmp(*e, CANCELEXIT_START_MARK "=", sizeof CANCELEXIT_START_MARK) != 0)
            entries.push_back(*e);
    return entries;
}

struct spawned {
    pid_t pid;
    fd ended;  // readable once it has ended; -1 where the kernel gives none
};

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

spawned spawn(const std::vector<std::string> &words, int out, int err, const run_marks &marks, bool start_mark,
              bool host) {
    std::vector<char *> argv;
    for (const std::string &w : words)
        argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp = inherited_environment();
    std::string run_mark = run_variable_of(marks), asked = CANCELEXIT_START_MARK "=" + marks.run;
    envp.push_back(run_mark.data());
    if (start_mark)
        envp.push_back(asked.data());
    envp.push_back(nullptr);

    char *stack = start_stack_top();
    signals_changed();  // looked at here, not in the child
    start_request request{argv.data(), envp.data(), out, err, own_pid()};
    laid_out low(out, err);
    if (low.p)
        request = {argv.data(), envp.data(), low.p->out, low.p->err, own_pid(), std::max(low.p->out, low.p->err) + 1};
    if (host)
        as_a_host(request);
    pid_t pid = -1;
    int ended = -1;
    int error = clone_child(request, stack, pid, ended);
    if (request.keep_below > 0 && (error == EINVAL || (!error && request.own_table_refused))) {
        if (!error)
            reap_refused(pid, ended);
        children_share_the_table = false;
        request = {argv.data(), envp.data(), out, err, own_pid()};
        if (host)
            as_a_host(request);
        error = clone_child(request, stack, pid, ended);
    }
    if (error)
        fail("cannot start " + words[0], error);
    spawned started{pid, fd(ended)};
    if (request.error) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        fail("cannot start " + words[0], request.error);
    }
    if (started.ended.n < 0)
        started.ended = watch(pid);
    return started;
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
    // What is left after a stop is never shown: it is not waited for.
    bool read_until(clock::time_point until, pid_t child) {
        while (clock::now() < until && (child || (streams_open() && !stopped()))) {
            pollfd fds[3] = {{open[0] ? streams[0]->n : -1, POLLIN, 0},
                             {open[1] ? streams[1]->n : -1, POLLIN, 0},
                             {child ? ended.n : -1, POLLIN, 0}};
            int wait_ms = ms_until(until);
            if (child && ended.n < 0)
                wait_ms = std::min(wait_ms, 5);
            if (!child)
                wait_ms = std::min(wait_ms, 50);
            if (poll(fds, 3, wait_ms) < 0 && errno != EINTR)
                fail("poll", errno);
            for (int i = 0; i < 2; ++i) {
                const short seen = open[i] ? fds[i].revents : 0;
                // Hung up with nothing left: its end is seen without a read.
                if (seen & POLLIN)
                    open[i] = take(fds[i].fd, *keepers[i]);
                else if (seen & (POLLHUP | POLLERR | POLLNVAL))
                    open[i] = false;
            }
            if (child && (ended.n >= 0 ? (fds[2].revents & POLLIN) != 0 : has_ended(child)))
                return true;
        }
        return false;
    }
};


// A started child, killed with its group and reaped however its run ends;
// a run that ends by an exception (memory running out, say) leaves
// nothing behind either.
struct started_child {
    pid_t pid;
    int slot;
    bool waited = false;

    started_child(pid_t pid, unsigned long run) : pid(pid), slot(note_running(pid, run)) {
        if (stopping)
            kill(-pid, SIGKILL);
    }
    ~started_child() {
        if (!waited) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            wait();
        }
    }
    int wait() {
        running[slot] = 0;
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        waited = true;
        return status;
    }
};

}  // namespace

run_marks new_run_marks() {
    static std::atomic<unsigned long> runs{0};
    static const std::string remote = drawn_number();
    const std::string run = std::to_string(++runs);
    return {report_number() + "." + run, remote + "." + run};
}

child_result run_child(const std::vector<std::string> &argv, milliseconds timeout, output_to to, size_t keep,
                       bool backtrace, const run_marks *given, started_as as) {
    if (argv.empty())
        throw spawn_error("empty command");
    if (stopped())
        throw spawn_error("stopped");
    channel out = to == output_to::terminal ? make_terminal() : make_pipe();
    channel err = make_pipe();
    const run_marks marks = given ? *given : new_run_marks();
    const std::string mark = run_variable_of(marks);

    auto start = clock::now();
    spawned started = spawn(argv, out.child.n, err.child.n, marks, given != nullptr, as == started_as::host);
    started_child child(started.pid, number_of_run(marks.run));
    const pid_t pid = child.pid;
    out.child = fd();
    err.child = fd();

    keeper out_keeper(keep), err_keeper(keep);
    watched w{{&out.parent, &err.parent}, {&out_keeper, &err_keeper}, {true, true}, std::move(started.ended)};

    bool ended = w.read_until(start + timeout, pid);
    diagnosis diag;
    if (!ended && !stopped()) {
        constexpr std::chrono::seconds whole_diagnosis(10);
        const auto deadline = clock::now() + whole_diagnosis;
        std::vector<pid_t> processes = processes_of(pid, mark);
        diag.threads = threads_of(processes);
        if (backtrace && !attach_backtraces(processes, deadline, diag.backtrace, diag.why_no_backtrace))
            diag.backtrace.clear();
    }
    // The leader may be a zombie now: its group id is still this run's.
    kill(-pid, SIGKILL);
    // What the group wrote is read to its end. Where something else still
    // holds the output open, the run's orphans are killed, so that nothing
    // it started outlives it; writers still there after that are not waited
    // for long: the run is judged by the child's own end. Orphans of the run
    // that hold nothing of it are killed by collect_orphans.
    constexpr milliseconds grace(50), after_orphans(500);
    w.read_until(clock::now() + grace, 0);
    if (w.streams_open()) {
        const auto orphans_until = clock::now() + after_orphans;
        kill_orphans([&](pid_t orphan) { return carries_mark(orphan, mark) || getpgid(orphan) == pid; },
                     orphans_until, false);
        w.read_until(orphans_until, 0);
    }

    int status = child.wait();
    child_result result;
    out_keeper.into(result.out, result.out_kept);
    err_keeper.into(result.err, result.err_kept);
    result.seconds = std::chrono::duration<double>(clock::now() - start).count();
    result.diag = std::move(diag);
    result.marks = marks;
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

void adopt_orphans() {
    self = getpid();
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

size_t kill_every_descendant(milliseconds at_most) {
    return kill_orphans([](pid_t) { return true; }, clock::now() + at_most, true);
}

void collect_orphans() {
    for (pid_t orphan : orphans()) {
        if (reaped(orphan))
            continue;
        unsigned long run = run_of_process(orphan);
        if (run && !is_running_run(run))
            kill_with_all_it_started(orphan);
    }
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
