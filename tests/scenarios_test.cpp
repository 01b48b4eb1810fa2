// Every scenario on this machine, run as a child with a time limit: exact
// status and exact stdout bytes, through a pipe and, for the failure lines,
// through a terminal as well.

#include "report.h"

#include <gtest/gtest.h>

using namespace cancelexit;
using namespace std::chrono_literals;

namespace {

const platform native{"native", {HOST}, ""};

struct case_ {
    const scenario *what;
    output_to out;
};

void PrintTo(const case_ &c, std::ostream *os) {
    *os << c.what->name << (c.out == output_to::pipe ? " through a pipe" : " on a terminal");
}

std::vector<case_> cases() {
    std::vector<case_> all;
    for (const scenario &s : scenarios) {
        all.push_back({&s, output_to::pipe});
        if (s.expects_failure())
            all.push_back({&s, output_to::terminal});
    }
    return all;
}

std::string name_of(const testing::TestParamInfo<case_> &info) {
    std::string name(info.param.what->name);
    for (char &c : name)
        if (c == '-')
            c = '_';
    return name + (info.param.out == output_to::pipe ? "_pipe" : "_terminal");
}

class scenario_run : public testing::TestWithParam<case_> {};

TEST_P(scenario_run, gives_the_expected_status_and_stdout) {
    const scenario &s = *GetParam().what;
    child_result r = run_child(command_for(native, s), 10s, GetParam().out);
    ASSERT_NE(r.how, ending::timed_out) << "hang: no end within 10 s; stdout " << quoted(r.out);
    ASSERT_EQ(r.how, ending::exited) << "killed by " << signal_name(r.signal) << "\nstderr:\n" << r.err;
    EXPECT_EQ(r.status, s.status) << "stderr:\n" << r.err;
    EXPECT_EQ(r.out, s.out) << "stderr:\n" << r.err;
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(all, scenario_run, testing::ValuesIn(cases()), name_of);

// What the host owes its caller when the command line is wrong: its own
// status, never the hook's verdict.
struct usage_case {
    std::vector<std::string> args;
    int status;
    std::string out_starts;
    std::string err_starts;
};

TEST(host_command_line, ends_with_its_own_status) {
    const std::string dl = std::string(HOST) + CANCELEXIT_LOADED_HOST_SUFFIX;
    const usage_case table[] = {
        {{HOST}, 2, "", "cancelexit-host: missing scenario; known scenarios: return, exit,"},
        {{HOST, "nope"}, 2, "", "cancelexit-host: unknown scenario 'nope'; known scenarios: return,"},
        {{HOST, "return", "exit"}, 2, "", "cancelexit-host: takes exactly one scenario"},
        {{HOST, "--help"}, 0, "Usage: cancelexit-host SCENARIO\n", ""},
        {{dl, "return"}, 2, "", "cancelexit-host-dl: scenario 'return' runs in cancelexit-host\n"},
        // Run by hand, the linked host hands a dlopen scenario to its sibling.
        {{HOST, "unload"}, 0, "", ""},
    };
    for (const usage_case &c : table) {
        child_result r = run_child(c.args, 10s);
        std::string call = c.args.back();
        ASSERT_EQ(r.how, ending::exited) << call;
        EXPECT_EQ(r.status, c.status) << call;
        EXPECT_EQ(r.out.substr(0, c.out_starts.size()), c.out_starts) << call;
        EXPECT_EQ(r.err.substr(0, c.err_starts.size()), c.err_starts) << call;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.err_starts.empty() ? 0 : 1) << call << r.err;
    }
}

TEST(host_command_line, help_lists_every_scenario) {
    child_result r = run_child({HOST, "--help"}, 10s);
    for (const scenario &s : scenarios)
        EXPECT_NE(r.out.find("\n" + std::string(s.name) + "\n"), std::string::npos) << s.name;
}

}  // namespace
