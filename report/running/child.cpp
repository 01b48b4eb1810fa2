#include "running/child.h"
#include "running/descendants.h"
#include "running/output.h"
#include "running/snapshot.h"
#include "running/spawn.h"

#include <cerrno>
#include <signal.h>
#include <sys/wait.h>

namespace cancelexit {
namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A started child, killed with its group and reaped however its run ends;
// a run that ends by an exception (memory running out, say) leaves
// nothing behind either.
struct started_child {
    pid_t pid;
    int slot;
    bool waited = false;

    started_child(pid_t pid, unsigned long run) : pid(pid), slot(note_running(pid, run)) {
        if (stopped())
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
        forget_running(slot);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        waited = true;
        return status;
    }
};

}  // namespace

child_result run_child(const std::vector<std::string> &argv, milliseconds timeout, output_to to, size_t capture,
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

    head_and_tail out_captured(capture), err_captured(capture);
    const bool eager = started.ended.n < 0;
    watched w{{&out.parent, &err.parent},
              {&out_captured, &err_captured},
              {eager || to == output_to::terminal, eager},
              std::move(started.ended),
              start + watched::look_every};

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
    out_captured.into(result.out, result.out_capture);
    err_captured.into(result.err, result.err_capture);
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

}  // namespace cancelexit
