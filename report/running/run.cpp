#include "running/budget.h"
#include "running/cores.h"
#include "running/cost.h"
#include "running/run.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <sys/resource.h>
#include <system_error>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace cancelexit {
namespace {

bool executable(const std::string &path) { return access(path.c_str(), X_OK) == 0; }

// A regular file this process may execute, as a program run must be: a
// folder has its x bits too.
bool runnable(const std::string &path) {
    struct stat file;
    return stat(path.c_str(), &file) == 0 && S_ISREG(file.st_mode) && executable(path);
}

bool found_in_path(const std::string &program) {
    if (program.find('/') != std::string::npos)
        return runnable(program);
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (runnable((dir.empty() ? "." : dir) + "/" + program))
            return true;
    return false;
}

// Each run holds five descriptors at most (two pipes and a pidfd), and
// two more where its thread keeps low ones for its children (see
// keep_low_descriptors_for); the report keeps a few of its own.
constexpr rlim_t descriptors_a_run = 5, kept_low_a_run = 2;
unsigned jobs_the_descriptors_allow(unsigned wanted, rlim_t per_run = descriptors_a_run) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return wanted;
    constexpr rlim_t own = 16;
    rlim_t room = limit.rlim_cur > own + per_run ? (limit.rlim_cur - own) / per_run : 1;
    return static_cast<unsigned>(std::min<rlim_t>(wanted, room));
}

// Processes and threads count alike against RLIMIT_NPROC, the runs' with
// the report's own: a run at once is a host, its worker, maybe one more
// thread of its own, and the report's thread that waits for it. Beyond the
// limit the hosts themselves would fail to make their workers, and the
// report would blame the platform for its own limit.
// The threads of the whole machine, every user's ("RUNNING/THREADS" in
// /proc/loadavg): more than this user can have in use. 0 when unknown.
uint64_t threads_of_the_machine() {
    std::istringstream load(read_whole("/proc/loadavg"));
    std::string a, b, c, entities;
    load >> a >> b >> c >> entities;
    size_t slash = entities.find('/');
    return slash == std::string::npos ? 0 : std::strtoull(entities.c_str() + slash + 1, nullptr, 10);
}

unsigned jobs_the_process_limit_allows(unsigned wanted) {
    constexpr uint64_t per_run = 4, spare = 2, one_run = 3;
    rlimit limit{};
    if (getrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || geteuid() == 0)
        return wanted;
    // A limit above all the machine's threads and the runs' own cannot be
    // reached: the processes are counted only when it might be (reading
    // each one's status took 0.2 s beside 3,000 idle processes).
    if (uint64_t all = threads_of_the_machine(); all > 0 && limit.rlim_cur >= all + spare + per_run * uint64_t(wanted))
        return wanted;
    uint64_t used = 0;
    const std::string uid = std::to_string(getuid());
    for (const std::string &pid : entries_of("/proc")) {
        std::istringstream status(read_whole("/proc/" + pid + "/status"));
        std::string key, real_uid;
        bool ours = false;
        for (std::string line; std::getline(status, line);) {
            std::istringstream fields(line);
            fields >> key;
            if (key == "Uid:")
                ours = fields >> real_uid && real_uid == uid;
            else if (key == "Threads:" && ours)
                used += std::stoull(line.substr(8));
        }
    }
    if (limit.rlim_cur < used + one_run)
        throw spawn_error("the limit of " + std::to_string(limit.rlim_cur) + " processes and threads (ulimit -u), " +
                              std::to_string(used) + " of them in use, leaves no room for a run's " +
                              std::to_string(one_run),
                          true);
    uint64_t room = limit.rlim_cur > used + spare ? (limit.rlim_cur - used - spare) / per_run : 0;
    return static_cast<unsigned>(std::clamp<uint64_t>(room, 1, wanted));
}

// The runs of the platforms that can run, in rounds: every platform's first
// run of every scenario, then the second runs, and so on. Within a round the
// platforms come one after the other, the slowest first, so that the runs
// that take longest start first and none trails at the end.
struct run_order {
    std::vector<const platform *> platforms;
    const std::vector<const scenario *> &chosen;
    unsigned repeat;

    uint64_t size() const { return uint64_t(platforms.size()) * chosen.size() * repeat; }

    run_record at(uint64_t i) const {
        const uint64_t cells = uint64_t(platforms.size()) * chosen.size(), cell = i % cells;
        return {platforms[cell / chosen.size()], chosen[cell % chosen.size()], static_cast<unsigned>(i / cells + 1),
                {}, {}, true};
    }
};

std::string code_name(int signal, int code) {
    struct known {
        int signal, code;
        const char *name;
    };
    static const known names[] = {
        {SIGSEGV, SEGV_MAPERR, "SEGV_MAPERR: no mapping at the address"},
        {SIGSEGV, SEGV_ACCERR, "SEGV_ACCERR: no permission for the access"},
        {SIGBUS, BUS_ADRALN, "BUS_ADRALN: misaligned address"},
        {SIGBUS, BUS_ADRERR, "BUS_ADRERR: no such physical address"},
        {SIGILL, ILL_ILLOPC, "ILL_ILLOPC: illegal opcode"},
        {SIGFPE, FPE_INTDIV, "FPE_INTDIV: integer divide by zero"},
        {0, SI_USER, "SI_USER: sent by kill"},
        {0, SI_TKILL, "SI_TKILL: sent by tkill or raise"},
        {0, SI_KERNEL, "SI_KERNEL: sent by the kernel"},
    };
    for (const known &k : names)
        if ((k.signal == signal || k.signal == 0) && k.code == code)
            return k.name;
    return "code " + std::to_string(code);
}

// "the fault: SIGSEGV (SEGV_MAPERR: ...), address 0x0", from the line gdb
// printed of its own $_siginfo, after the tag; "" when it printed none.
std::string the_fault(const std::string &gdb_output, const std::string &tag) {
    size_t at = ("\n" + gdb_output).find("\n" + tag + " ");
    int signal = 0, code = 0;
    char address[32] = "";
    if (at == std::string::npos ||
        std::sscanf(gdb_output.c_str() + at + tag.size(), " %d %d %31s", &signal, &code, address) != 3)
        return "";
    return "the fault: " + signal_name(signal) + ", code " + std::to_string(code) + " (" + code_name(signal, code) +
           "), address " + address + "\n";
}

std::string without_line(const std::string &text, const std::string &tag) {
    std::string kept;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(tag, 0) != 0)
            kept += line + "\n";
    return kept;
}

// A crashed run once more, under gdb: the faulting thread's backtrace, the
// signal, its code and the fault address.
void backtrace_of_crash(const options &o, const run_record &r, diagnosis &d) {
    if (std::string wrapper = wrapper_of(r.where->command); !wrapper.empty()) {
        d.why_no_backtrace = "the host runs under " + wrapper +
                             ", whose own frames a debugger would show; its gdb stub (qemu-user's -g PORT, "
                             "valgrind's --vgdb) with gdb's target remote shows the program's";
        return;
    }
    // The signals a run uses on its way (the thread library's cancellation
    // among them) pass; only a fault stops it. The program's own output goes
    // elsewhere, and gdb's answer comes after a tag drawn now, so that
    // nothing the program prints can pass for the debugger's.
    const std::string tag = unforgeable_tag("cancelexit-siginfo");
    std::vector<std::string> gdb = {"gdb", "-nx", "-batch", "-ex", "set pagination off", "-ex",
                                    "set startup-with-shell off", "-ex", "set inferior-tty /dev/null", "-ex",
                                    "handle all nostop noprint pass", "-ex",
                                    "handle SIGSEGV SIGBUS SIGILL SIGFPE SIGABRT SIGSYS stop print", "-ex", "run", "-ex",
                                    "printf \"" + tag +
                                        " %d %d 0x%lx\\n\", $_siginfo.si_signo, $_siginfo.si_code, "
                                        "(unsigned long) $_siginfo._sifields._sigfault.si_addr",
                                    "-ex", "bt", "--args"};
    for (const std::string &word : command_for(*r.where, *r.scenario))
        gdb.push_back(word);
    try {
        child_result again = run_child(gdb, o.timeout, output_to::pipe, o.capture, false, nullptr, started_as::host);
        std::string fault = the_fault(again.out, tag);
        if (fault.empty())
            d.why_no_backtrace = "run again under gdb, the scenario did not crash";
        else
            d.backtrace = fault + without_line(again.out, tag);
    } catch (const spawn_error &e) {
        d.why_no_backtrace = "gdb cannot be started (" + std::string(e.what()) + "); install it with: apt-get install gdb";
    }
}

// `jobs` threads do the work while this one reaps what the runs' orphans
// left (the kernel gives orphans to this thread, and it starts no run of
// its own then: see orphans in descendants.cpp); with no thread to spare, this
// one does the work.
void run_on_threads(unsigned jobs, const std::function<void()> &work) {
    std::mutex lock;
    std::condition_variable all_done;
    unsigned working = 0;
    auto one_worker = [&] {
        work();
        std::lock_guard held(lock);
        if (--working == 0)
            all_done.notify_one();
    };
    std::vector<std::jthread> workers;
    try {
        while (workers.size() < jobs) {
            {
                std::lock_guard held(lock);
                ++working;
            }
            workers.emplace_back(one_worker);
        }
    } catch (const std::system_error &) {
        std::lock_guard held(lock);
        --working;
    }
    if (workers.empty()) {
        work();
        return;
    }
    constexpr auto reaping_interval = std::chrono::milliseconds(20);
    std::unique_lock held(lock);
    while (!all_done.wait_for(held, reaping_interval, [&] { return working == 0; })) {
        held.unlock();
        collect_orphans();
        held.lock();
    }
}

spawn_error own_limit(const std::string &what) {
    return spawn_error("the report reached its own limit, not the platform's: " + what, true);
}

// "stack 1000000000 kB (ulimit -s)" for each limit set that a thread's
// start needs room within.
std::string thread_limits() {
    struct named {
        int resource;
        const char *name, *option;
    };
    std::string said;
    for (named n : {named{RLIMIT_STACK, "stack", "-s"}, named{RLIMIT_AS, "address space", "-v"},
                    named{RLIMIT_DATA, "data", "-d"}}) {
        rlimit limit{};
        if (getrlimit(n.resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            said += std::string(said.empty() ? "" : ", ") + n.name + " " + std::to_string(limit.rlim_cur / 1024) +
                    " kB (ulimit " + n.option + ")";
    }
    return said.empty() ? "" : " (" + said + ")";
}

// Almost every scenario starts a thread in its host, under the limits the
// host has from the report. When this process cannot start one under the
// same limits (a thread's stack is as large as the stack limit), no host
// could either, and every run would fail for the report's own limit.
void check_a_thread_can_start() {
    pthread_t thread;
    int error = pthread_create(&thread, nullptr, [](void *) -> void * { return nullptr; }, nullptr);
    if (error == 0) {
        pthread_join(thread, nullptr);
        return;
    }
    throw own_limit("a thread cannot start under the limits it was given" + thread_limits() + ": " +
                    std::strerror(error) + "; the hosts' threads could not either");
}

// Why a platform's host cannot be started here, or "" when it can.
std::string why_it_cannot_start(const platform &p) {
    const std::string &program = p.command.front(), &host = p.command.back();
    if (program.find('/') == std::string::npos && !found_in_path(program))
        return program + " is not a program in PATH";
    if (!found_in_path(program))
        return program + " is not an executable file";
    // A remote host's path is the remote machine's: not looked for here.
    if (p.command.size() > 1 && !is_remote(p) && host.find('/') != std::string::npos && !executable(host))
        return host + " is not an executable file";
    return "";
}

// The platforms that can run, the slowest first, so that they do not
// trail at the end.
std::vector<const platform *> slowest_first(const std::vector<platform> &platforms) {
    std::vector<const platform *> running;
    for (const platform &p : platforms)
        if (p.unavailable.empty())
            running.push_back(&p);
    std::stable_sort(running.begin(), running.end(), [](const platform *a, const platform *b) {
        return seconds_of_a_run(*a) > seconds_of_a_run(*b);
    });
    return running;
}

// A run counts as its platform's share of a core.
double share_of(const platform &p) { return p.cpu; }

// The threads that run at once: as many runs as the budget holds of the
// platform with the least share of a core, fewer when descriptors or
// threads run short.
unsigned threads_for(double jobs_budget, const run_order &order) {
    double least_share = 1;
    for (const platform *p : order.platforms)
        least_share = std::min(least_share, share_of(*p));
    unsigned wanted = static_cast<unsigned>(std::clamp(std::ceil(jobs_budget / least_share), 1.0, double(most_jobs)));
    try {
        return static_cast<unsigned>(
            std::min<uint64_t>(jobs_the_process_limit_allows(jobs_the_descriptors_allow(wanted)), order.size()));
    } catch (const spawn_error &e) {
        throw own_limit(e.what());
    }
}

// One run: its host started and collected within its share of the cores,
// a crash run again under gdb with --backtrace. Throws spawn_error when the
// host cannot be started.
void run_one(const options &o, cpu_budget &budget, run_record &r) {
    budget.take(share_of(*r.where));
    struct giving_back {
        cpu_budget &budget;
        double share;
        ~giving_back() { budget.give(share); }
    } given{budget, share_of(*r.where)};
    const run_marks marks = new_run_marks();
    r.result = run_child(command_for(*r.where, *r.scenario, marks), o.timeout, output_to::pipe, o.capture, o.backtrace,
                         &marks, started_as::host);
    if (r.result.how == ending::signalled && o.backtrace)
        backtrace_of_crash(o, r, r.result.diag);
    if (!r.result.diag.empty())
        r.result.diag.note = note_for_wrapper(r.where->command);
}

// What the threads of run_all share: the runs in their order, the next one
// to start, the records handed on and counted, and why the runs stopped.
struct run_loop {
    run_loop(const options &o, const run_judge &judging, const std::function<void(const run_record &)> &each,
             const std::function<void(uint64_t, uint64_t)> &progress)
        : o(o), judging(judging), each(each), progress(progress), order{slowest_first(o.platforms), o.chosen, o.repeat} {}

    const options &o;
    const run_judge &judging;
    const std::function<void(const run_record &)> &each;
    const std::function<void(uint64_t, uint64_t)> &progress;
    run_order order;
    const double jobs_budget = o.jobs > 0 ? o.jobs : default_jobs();
    cpu_budget budget{jobs_budget};
    const uint64_t total = o.runs();
    uint64_t done = 0;
    std::mutex lock;  // over each, progress, done and failure
    std::atomic<bool> failed_fast{false};  // --failfast: a run did not pass, start no more
    std::atomic<uint64_t> next{0};
    std::exception_ptr failure;
    // --until-fail: a cell whose run did not pass starts no more runs (those
    // already started still count).
    const uint64_t cells = uint64_t(order.platforms.size()) * o.chosen.size();
    std::vector<std::atomic<bool>> cell_failed = std::vector<std::atomic<bool>>(o.until_fail ? cells : 0);
    // Memory running out, in a run or in writing it down, stops every run;
    // said by a failure made beforehand, since making one then may need
    // the memory that ran out (and an exception that ended a thread would
    // end the report).
    const std::exception_ptr out_of_memory = std::make_exception_ptr(own_limit("memory ran out"));

    // A record handed on, and counted.
    void finished(const run_record &r) {
        std::lock_guard held(lock);
        if (o.failfast && judging.stops(o, r))
            failed_fast = true;
        each(r);
        ++done;
        if (progress)
            progress(done, total);
    }

    // Each platform that does not run, each of its scenarios skipped with why.
    void skip_those_that_do_not_run() {
        for (const platform &p : o.platforms)
            if (!p.unavailable.empty())
                for (const scenario *s : o.chosen)
                    finished({&p, s, 1, {}, {verdict::skip, p.unavailable}, false});
    }

    // No run starts after this one; the first failure is the one said.
    void give_up(std::exception_ptr why) {
        std::lock_guard held(lock);
        if (!failure && !stopped())
            failure = why;
        next = order.size();
    }

    // A thread's work: the next run not started, until none is left.
    void work_through() {
        for (uint64_t i; !failed_fast && (i = next++) < order.size() && !stopped();) {
            if (o.until_fail && cell_failed[i % cells]) {
                std::lock_guard held(lock);
                if (progress)
                    progress(++done, total);
                continue;
            }
            run_record r = order.at(i);
            try {
                run_one(o, budget, r);
            } catch (const spawn_error &e) {
                give_up(std::make_exception_ptr(
                    e.own_limit ? own_limit(e.what() + std::string(" (fewer runs at once with -j may help)"))
                                : spawn_error("platform '" + r.where->name + "': " + e.what())));
                return;
            }
            judging.judge(r);
            if (o.until_fail && r.judged.verdict != verdict::pass)
                cell_failed[i % cells] = true;
            finished(r);
        }
    }

    void work() {
        try {
            try {
                work_through();
            } catch (const std::bad_alloc &) {
                throw;
            } catch (const std::exception &e) {
                give_up(std::make_exception_ptr(spawn_error(e.what())));
            }
        } catch (const std::bad_alloc &) {
            give_up(out_of_memory);
        }
    }
};

}  // namespace

void check_hosts_start(const std::vector<platform> &platforms) {
    for (const platform &p : platforms)
        if (std::string why = p.unavailable.empty() ? why_it_cannot_start(p) : ""; !why.empty())
            throw spawn_error("cannot start platform '" + p.name + "': " + why);
}

void mark_platforms_that_cannot_start(std::vector<platform> &platforms) {
    for (platform &p : platforms)
        if (std::string why = p.unavailable.empty() ? why_it_cannot_start(p) : ""; !why.empty())
            p.unavailable = "cannot start: " + why;
}

std::vector<std::string> loaded_command_of(const platform &p) {
    if (p.read_back)
        return p.loaded_command.empty() ? p.command : p.loaded_command;
    std::vector<std::string> argv = p.command;
    if (!argv.empty() && executable(argv.back() + CANCELEXIT_LOADED_HOST_SUFFIX))
        argv.back() += CANCELEXIT_LOADED_HOST_SUFFIX;
    return argv;
}

std::vector<std::string> command_for(const platform &p, const scenario &s, const run_marks &marks) {
    std::vector<std::string> argv = s.host == host_kind::loaded ? loaded_command_of(p) : p.command;
    argv.emplace_back(s.name);
    // ssh carries no environment: cancelexit-remote is given the run's marks
    // on its command line.
    if (!marks.run.empty())
        for (size_t i = 0; i + 1 < argv.size(); ++i)
            if (std::string_view word = argv[i]; word.substr(word.rfind('/') + 1) == "cancelexit-remote") {
                argv.insert(argv.begin() + std::ptrdiff_t(i) + 1,
                            {"--start-mark", marks.run, "--signal-mark", marks.remote});
                break;
            }
    return argv;
}

void run_all(const options &o, const run_judge &judging, const std::function<void(const run_record &)> &each,
             const std::function<void(uint64_t, uint64_t)> &progress) {
    run_loop loop(o, judging, each, progress);
    loop.skip_those_that_do_not_run();
    if (loop.order.platforms.empty())
        return;
    const unsigned jobs = threads_for(loop.jobs_budget, loop.order);
    check_a_thread_can_start();
    // The workers', and this thread's where none can start, where the
    // descriptor limit leaves room for them.
    if (jobs_the_descriptors_allow(jobs + 1, descriptors_a_run + kept_low_a_run) == jobs + 1)
        keep_low_descriptors_for(jobs + 1);
    run_on_threads(jobs, [&] { loop.work(); });
    if (loop.failure)
        std::rethrow_exception(loop.failure);
}

}  // namespace cancelexit
