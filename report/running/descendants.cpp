#include "running/child.h"
#include "running/descendants.h"
#include "running/sandbox.h"
#include "running/snapshot.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace cancelexit {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// --- Every running child, for a signal handler to kill ---

constexpr int most_children = 1024;
std::atomic<pid_t> running[most_children];
std::atomic<unsigned long> running_run[most_children];  // the number in each one's run mark
std::atomic<bool> stopping{false};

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

// --- Descendants that left the group ---

// Each run's children carry a mark in their environment; a descendant that
// left the run's group and lost its parent becomes this process's child
// (see adopt_orphans) and is told apart by that mark. The mark holds a
// number drawn for this report, so that no process started before it, nor
// by anyone else, can carry one of its marks.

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

}  // namespace

int note_running(pid_t pid, unsigned long run) {
    for (int i = 0;; i = (i + 1) % most_children) {
        pid_t free = 0;
        if (running[i].compare_exchange_strong(free, pid)) {
            running_run[i] = run;
            return i;
        }
    }
}

void forget_running(int slot) { running[slot] = 0; }

pid_t own_pid() {
    pid_t pid = self.load();
    return pid ? pid : getpid();
}

std::string run_variable_of(const run_marks &marks) { return std::string(run_variable) + marks.run; }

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

namespace {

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

}  // namespace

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

run_marks new_run_marks() {
    static std::atomic<unsigned long> runs{0};
    static const std::string remote = drawn_number();
    const std::string run = std::to_string(++runs);
    return {report_number() + "." + run, remote + "." + run};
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

void stop_every_run() {
    stopping = true;
    for (auto &slot : running)
        if (pid_t pid = slot.load())
            kill(-pid, SIGKILL);
}

bool stopped() { return stopping; }

}  // namespace cancelexit
