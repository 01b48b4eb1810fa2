// What the report's test suites share: running the report as a user would,
// the fake host, and a folder of each test's own.
#pragma once

#include "child.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace cancelexit::test {

inline child_result report(std::vector<std::string> args,
                           std::chrono::milliseconds limit = std::chrono::seconds(60), size_t keep = default_keep) {
    args.insert(args.begin(), REPORT);
    return run_child(args, limit, output_to::pipe, keep);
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

// The report started in the background, its stdout and stderr going to files.
struct background_report {
    pid_t pid;
    std::filesystem::path out, err;

    background_report(const std::filesystem::path &dir, std::vector<std::string> args)
        : out(dir / "report.out"), err(dir / "report.err") {
        args.insert(args.begin(), REPORT);
        pid = fork();
        if (pid == 0) {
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

}  // namespace cancelexit::test
