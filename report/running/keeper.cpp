#include "keeper.h"

#include "child.h"
#include "sandbox.h"
#include "snapshot.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace cancelexit {
namespace {

using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Passed on to the process below: the signals that stop a report, and
// those of job control.
constexpr int passed_on[] = {SIGINT, SIGTERM, SIGHUP}, job_stops[] = {SIGTSTP, SIGTTIN, SIGTTOU};

sigset_t watched_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : passed_on)
        sigaddset(&set, s);
    for (int s : job_stops)
        sigaddset(&set, s);
    sigaddset(&set, SIGCONT);
    sigaddset(&set, SIGCHLD);
    return set;
}

bool is_job_stop(int signal) { return signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU; }

// A process limit too small for the report's own processes is the report's
// limit, said as such.
[[noreturn]] void fail(const std::string &what) {
    const int error = errno;
    rlimit processes{};
    if (error == EAGAIN && getrlimit(RLIMIT_NPROC, &processes) == 0 && processes.rlim_cur != RLIM_INFINITY)
        throw spawn_error("the report reached its own limit, not the platform's: the limit of " +
                              std::to_string(processes.rlim_cur) +
                              " processes and threads (ulimit -u) leaves no room for " + what,
                          true);
    throw spawn_error("cannot start " + what + ": " + std::strerror(error));
}

// How the process below ended.
struct ended_by {
    bool signalled;
    int code;  // the exit status, or the signal
};

// Ends this process as the one below ended.
[[noreturn]] void end_as(ended_by end) {
    if (end.signalled) {
        // Its core, if it left one, is the one of use: none of this process.
        rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        std::signal(end.code, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, end.code);
        sigprocmask(SIG_UNBLOCK, &only, nullptr);
        kill(getpid(), end.code);
    }
    _exit(end.signalled ? 128 + end.code : end.code);
}

bool is_stopped(pid_t pid) {
    task_stat stat;
    return read_stat("/proc/" + std::to_string(pid) + "/stat", stat) && stat.state == 'T';
}

// The report's output is the report's alone: what reads it sees its end
// when the report ends, however long a keeper takes after it.
void let_go_of_standard_input_and_output() {
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
}

// See keeper.h. `events` reads the watched signals; `above_gone` is
// readable once the started process has ended, -1 for that process itself.
// A job-control stop of the started process goes to the keeper as it came,
// and the started process stops; the keeper stops the report.
[[noreturn]] void keep(pid_t below, int events, int above_gone) {
    const bool started = above_gone < 0;
    // A stop is left alone a moment, for a job-control stop to reach the
    // process above too; while that one stays stopped, it is looked at now
    // and then.
    constexpr auto settle = 20ms, while_stopped = 200ms;
    constexpr auto never = clock::time_point::max();
    clock::time_point look_at_stop = never;
    for (;;) {
        pollfd fds[2] = {{events, POLLIN, 0}, {above_gone, POLLIN, 0}};
        int wait_ms = -1;
        if (look_at_stop != never)
            wait_ms = static_cast<int>(std::clamp<long long>(
                std::chrono::ceil<std::chrono::milliseconds>(look_at_stop - clock::now()).count(), 0,
                while_stopped.count()));
        poll(fds, above_gone >= 0 ? 2 : 1, wait_ms);
        if (above_gone >= 0 && fds[1].revents) {
            // Killed without its end: all below goes too, however long that takes.
            kill(below, SIGKILL);
            kill_every_descendant(std::chrono::seconds(10));
            _exit(128 + SIGKILL);
        }
        for (signalfd_siginfo info; read(events, &info, sizeof info) == sizeof info;) {
            const int signal = static_cast<int>(info.ssi_signo);
            if (signal == SIGCHLD)
                continue;
            kill(below, is_job_stop(signal) && !started ? SIGSTOP : signal);
            if (is_job_stop(signal) && started)
                kill(getpid(), SIGSTOP);
        }
        for (siginfo_t change{};
             waitid(P_PID, static_cast<id_t>(below), &change, WEXITED | WSTOPPED | WCONTINUED | WNOHANG) == 0 &&
             change.si_pid == below;
             change = {}) {
            if (change.si_code == CLD_STOPPED) {
                look_at_stop = clock::now() + settle;
            } else if (change.si_code == CLD_CONTINUED) {
                look_at_stop = never;
            } else {
                const ended_by end{change.si_code != CLD_EXITED, change.si_status};
                kill_every_descendant();
                end_as(end);
            }
        }
        if (look_at_stop != never && clock::now() >= look_at_stop) {
            if (!is_stopped(getppid()))
                kill(below, SIGCONT);
            look_at_stop = clock::now() + while_stopped;
        }
    }
}

// Readable (at its end) once the started process has ended: the report's
// own watch of it, for a keeper that cannot act (killed with it, stopped,
// traced). -1 until the report runs.
int started_gone = -1;
pid_t the_keeper = 0;

// The started process has ended and the keeper may not act: the report
// ends at once, so that nothing more of it is written, first of all to
// the caller's output, and with it the hosts' namespace (PR_SET_PDEATHSIG
// too) and the keeper. Without the namespace, the runs' hosts end with
// this process (PR_SET_PDEATHSIG) and the processes they left are looked
// for first; ending the runs here would let the report write them down.
[[noreturn]] void end_with_the_started_process() {
    pollfd gone{started_gone, POLLIN, 0};
    while (poll(&gone, 1, -1) < 0 && errno == EINTR) {
    }
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    if (getppid() == the_keeper)
        kill(the_keeper, SIGKILL);
    if (pid_t reaper = sandbox_reaper())
        kill(reaper, SIGKILL);
    else
        kill_every_descendant();
    _exit(128 + SIGKILL);
}

}  // namespace

void watch_the_started_process() {
    if (started_gone < 0)
        return;
    // The watch holds a descriptor: under a limit of a few (ulimit -n 8) it
    // is the runs', and the keeper alone watches.
    constexpr rlim_t fewest_descriptors = 64;
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_max < fewest_descriptors) {
        close(started_gone);
        started_gone = -1;
        return;
    }
    try {
        std::thread(end_with_the_started_process).detach();
    } catch (const std::system_error &) {
        // No thread to spare: the keeper alone watches it.
    }
}

void run_below_keepers() {
    // Blocked from now on, so that none is lost before the keepers read them:
    // the report takes them back below.
    const sigset_t signals = watched_signals();
    sigset_t before;
    sigprocmask(SIG_BLOCK, &signals, &before);
    const int events = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    int started_alive[2];
    if (events < 0 || pipe2(started_alive, O_CLOEXEC) != 0)
        fail("the report's keeper");
    const pid_t keeper = fork();
    if (keeper < 0)
        fail("the report's keeper");
    if (keeper > 0) {
        close(started_alive[0]);
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        let_go_of_standard_input_and_output();
        keep(keeper, events, -1);
    }
    close(started_alive[1]);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Out of the started one's process group, which a kill of it leaves to
    // the keeper to clean up, and out of its session and terminal.
    if (setsid() < 0)
        fail("the report's keeper");
    const pid_t report = fork();
    if (report < 0)
        fail("the report");
    if (report > 0) {
        let_go_of_standard_input_and_output();
        keep(report, events, started_alive[0]);
    }
    started_gone = started_alive[0];
    the_keeper = getppid();
    close(events);
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace cancelexit
