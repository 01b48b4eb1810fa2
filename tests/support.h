// What the report's test suites share: running the report as a user would,
// in the foreground or the background, the fake host, a folder of each
// test's own, and what a report leaves behind.
#pragma once

#include "running/child.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace cancelexit::test {

// A JSON report with its platform `from` named `to` wherever the report
// names it: its description, its results and its plans.
inline void rename_platform(nlohmann::json &report, const std::string &from, const std::string &to) {
    for (nlohmann::json &p : report["platforms"])
        if (p["name"] == from)
            p["name"] = to;
    for (nlohmann::json &r : report["results"])
        if (r["platform"] == from)
            r["platform"] = to;
    for (nlohmann::json &plan : report["plans"])
        for (nlohmann::json &name : plan["platforms"])
            if (name == from)
                name = to;
}

inline child_result report(std::vector<std::string> args,
                           std::chrono::milliseconds limit = std::chrono::seconds(60), size_t capture = default_capture) {
    args.insert(args.begin(), REPORT);
    return run_child(args, limit, output_to::pipe, capture);
}

// The platform "fake": the fake host with one of its behaviours.
inline std::string fake(const std::string &behaviour) { return "fake=" FAKE_HOST " " + behaviour; }

// A folder named after the suite, this process and the running test, so
// that tests run at once never share one.
inline std::filesystem::path folder_of_this_test(const std::string &suite) {
    return std::filesystem::temp_directory_path() /
           ("cancelexit-" + suite + "-" + std::to_string(getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
}

// The suite's time factor, as the report reads it: limits in the tests
// grow with it.
inline double time_factor() {
    const char *factor = std::getenv("CANCELEXIT_TIMEOUT_FACTOR");
    double value = factor ? std::atof(factor) : 1;
    return value > 0 ? value : 1;
}

inline std::chrono::milliseconds scaled(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(seconds * time_factor() * 1000));
}

inline bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, name, state;
    return stat >> pid_field >> name >> state && state != "Z";
}

// The report started in the background, its stdout and stderr going to
// files; with own_group, leading a process group of its own, as a shell
// starts a job.
struct background_report {
    pid_t pid;
    std::filesystem::path out, err;

    background_report(const std::filesystem::path &dir, std::vector<std::string> args, bool own_group = false)
        : out(dir / "report.out"), err(dir / "report.err") {
        args.insert(args.begin(), REPORT);
        pid = fork();
        if (pid == 0) {
            if (own_group)
                setpgid(0, 0);
            freopen(out.c_str(), "w", stdout);
            freopen(err.c_str(), "w", stderr);
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(REPORT, argv.data());
            _exit(127);
        }
    }

    // Its wait status, or -1 when it did not end within the time.
    int wait(std::chrono::seconds within) {
        auto until = std::chrono::steady_clock::now() + within;
        int status;
        while (std::chrono::steady_clock::now() < until) {
            if (waitpid(pid, &status, WNOHANG) == pid)
                return status;
            usleep(10000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }

    std::string read(const std::filesystem::path &file) const {
        std::ifstream in(file);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

// A file of /proc, whole; "" when it cannot be read. Another process may end
// between the listing of /proc and the read of its file, whose read then
// fails (ESRCH): an ifstream's, read whole, would throw.
inline std::string proc_file(const std::filesystem::path &file) {
    std::string text;
    const int f = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0)
        return text;
    char buf[4096];
    for (ssize_t n; (n = ::read(f, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(f);
    return text;
}

// A host's process id, which the host wrote to `file`, as this process sees
// it: hosts run in a PID namespace of their own (see sandbox.h), where the
// same process has another number. It is the process whose innermost number
// that is and whose environment names the file (FAKE_HOST_PIDFILE, which
// the host's own children inherit too); 0 when there is none (any more).
inline pid_t seen_here(pid_t there, const std::filesystem::path &file) {
    const std::string named = std::string("FAKE_HOST_PIDFILE=") + file.string();
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        std::istringstream status(proc_file(entry.path() / "status"));
        std::vector<pid_t> numbers;
        for (std::string line; std::getline(status, line);)
            if (line.rfind("NSpid:", 0) == 0) {
                std::istringstream fields(line.substr(6));
                for (pid_t n; fields >> n;)
                    numbers.push_back(n);
            }
        if (numbers.empty() || numbers.back() != there)
            continue;
        const std::string environment = proc_file(entry.path() / "environ");
        if (('\0' + environment + '\0').find('\0' + named + '\0') != std::string::npos)
            return numbers.front();
    }
    return 0;
}

// The process id a host wrote to `file`, once it is there, as the host saw
// it; 0 when none came.
inline pid_t written_pid(const std::filesystem::path &file) {
    for (auto until = std::chrono::steady_clock::now() + scaled(30); std::chrono::steady_clock::now() < until;) {
        std::ifstream in(file);
        pid_t pid = 0;
        if (in >> pid)
            return pid;
        usleep(10000);
    }
    return 0;
}

// The same, as this process sees it (see seen_here), while it runs.
inline pid_t pid_in(const std::filesystem::path &file) { return seen_here(written_pid(file), file); }

// A user id that no account has and no process runs as, for a report run
// as another user to have its limits and its processes to itself.
inline std::string unused_uid() {
    std::ifstream passwd_file("/etc/passwd");
    const std::string passwd((std::istreambuf_iterator<char>(passwd_file)), {});
    for (unsigned uid = 2000000000u + static_cast<unsigned>(getpid()) % 1000000u;; ++uid) {
        const std::string id = std::to_string(uid);
        bool used = passwd.find(":" + id + ":") != std::string::npos;
        for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
            const std::string text = proc_file(entry.path() / "status");
            used = used || text.find("\nUid:\t" + id + "\t") != std::string::npos;
        }
        if (!used)
            return id;
    }
}

// As the kernel lists them, by the thread that is each one's parent.
inline std::vector<pid_t> children_of_process(pid_t pid) {
    std::vector<pid_t> children;
    const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
    std::error_code e;
    for (const auto &task : std::filesystem::directory_iterator(tasks, e)) {
        std::ifstream in(task.path() / "children");
        for (pid_t child; in >> child;)
            children.push_back(child);
    }
    return children;
}

inline std::vector<pid_t> descendants_of_process(pid_t pid) {
    std::vector<pid_t> found = children_of_process(pid);
    for (size_t next = 0; next < found.size(); ++next)
        for (pid_t child : children_of_process(found[next]))
            found.push_back(child);
    return found;
}

// This test process as the reaper of what a report leaves behind: once the
// report has ended, what is left of its descendants comes to this process.
// Whatever is left is killed at the end of the test.
class left_behind {
  public:
    left_behind() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~left_behind() {
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15); std::chrono::steady_clock::now() < until;) {
            std::vector<pid_t> left = now();
            if (left.empty())
                break;
            for (pid_t pid : left)
                kill(pid, SIGKILL);
            usleep(1000);
        }
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    // The descendants still running (those that ended, reaped).
    std::vector<pid_t> now() {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        return descendants_of_process(getpid());
    }
};

inline int wait_for(pid_t pid, std::chrono::milliseconds within) {
    int status = -1;
    for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until; usleep(5000))
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace cancelexit::test
