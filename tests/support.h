// What the report's test suites share: running the report as a user would,
// the fake host, and a folder of each test's own.
#pragma once

#include "child.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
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

}  // namespace cancelexit::test
