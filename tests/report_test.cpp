// The report driven end to end, against the real host and against fake hosts
// that misbehave in one way each.

#include "formats/progress.h"
#include "judging/judged_runs.h"
#include "model/scenario.h"
#include "running/child.h"
#include "running/snapshot.h"
#include "support.h"
#include "text/words.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

using namespace cancelexit;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using test::report;
using test::time_factor;
using test::scaled;
using test::running;
using test::background_report;
using test::pid_in;
using test::children_of_process;
using test::descendants_of_process;
using test::left_behind;
using test::wait_for;
using test::seconds_since;

json report_json(std::vector<std::string> args, int status) {
    args.insert(args.end(), {"-f", "json"});
    child_result r = report(args);
    EXPECT_EQ(r.status, status) << r.err;
    return json::parse(r.out);
}

using test::fake;

class report_test : public testing::Test {
  protected:
    std::filesystem::path dir = test::folder_of_this_test("test");
    void SetUp() override {
        std::filesystem::create_directories(dir);
        setenv("FAKE_HOST_PIDFILE", (dir / "pid").c_str(), 1);
        setenv("FAKE_HOST_STATE", dir.c_str(), 1);
        setenv("FAKE_HOST_STILL_LOADED", CANCELEXIT_STILL_LOADED, 1);
        setenv("FAKE_HOST_NOT_BLOCKED", CANCELEXIT_NOT_BLOCKED, 1);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
};

struct fake_case {
    std::string behaviour, scenario, verdict;
    int status;
    std::string reason;
};

TEST_F(report_test, judges_each_way_a_host_can_go_wrong) {
    const fake_case table[] = {
        {"pass", "return", "pass", 0, ""},
        {"status", "return", "fail", 1, "expected status 0, stdout \"\", got status 7, the same stdout"},
        {"stdout", "return", "fail", 1, "expected status 0, stdout \"\", got status 0 and another stdout"},
        {"pass", "never-called", "fail", 1, "expected status 1, stdout \"cancel failed\\n\""},
        {"signal", "return", "crash", 1, "killed by SIGSEGV"},
        {"still-loaded", "unload", "skip", 0, "kept the module loaded after dlclose"},
        {"not-blocked", "return", "skip", 0, "the blocked read was not tested"},
        {"not-blocked", "never-called", "fail", 1, "(the worker was not seen blocked in read in time"},
        // A sanitizer's own error is never the scenario's end, whatever
        // status and stdout came with it.
        {"sanitizer", "no-descriptor", "fail", 1,
         "expected status 1, stdout \"pipe failed\\n\" and got them, but with a sanitizer's report of its own on stderr"},
        {"sanitizer", "return", "fail", 1, "and got them, but with a sanitizer's report of its own on stderr"},
        // The probe's own failures say nothing of the platform.
        {"set-up-fails", "return", "error", 2, "the host could not run the scenario (status 125)"},
        {"usage", "never-called", "error", 2, "the host could not run the scenario (status 2)"},
        // Without the host's start mark on stderr, it never reached main:
        // only a host that could not be executed is the probe's error; a
        // loader, emulator or checker that died or gave up first is the
        // platform's.
        {"never-found", "return", "error", 2, "the host could not be executed (status 127: "},
        {"never-wrapped", "return", "error", 2, "the host's wrapper failed before the host's main (status 125)"},
        {"never-crash", "return", "crash", 1, "killed by SIGSEGV before main"},
        {"never-exits", "return", "fail", 1, "status 3 before main (the host's start mark was not on stderr"},
        {"hang", "return", "hang", 1, "no end within the time limit"},
    };
    for (const fake_case &c : table) {
        json j = report_json({"-p", fake(c.behaviour), "-s", c.scenario, "-t", "1"}, c.status);
        ASSERT_EQ(j["results"].size(), 1u) << c.behaviour;
        const json &r = j["results"][0];
        EXPECT_EQ(r["verdict"], c.verdict) << c.behaviour;
        EXPECT_EQ(r["stderr"].get<std::string>().find("main reached"), std::string::npos) << "the mark is not shown";
        EXPECT_EQ(r["stderr_bytes"], r["stderr"].get<std::string>().size()) << c.behaviour;
        if (c.reason.empty())
            EXPECT_TRUE(r["reason"].is_null()) << c.behaviour;
        else
            EXPECT_NE(r["reason"].get<std::string>().find(c.reason), std::string::npos) << r["reason"];
    }
}

// An error's reason is said once: as its headline when stderr named no
// fault, and after the line of stderr that did otherwise.
TEST_F(report_test, an_error_says_its_reason_once) {
    struct error_case {
        std::string platform, reason, headline;
    };
    const error_case table[] = {
        {"true=/bin/true", "the program did not start the probe's host for return (its start mark was not on stderr", ""},
        {fake("set-up-fails"), "the host could not run the scenario (status 125)", "cancelexit-host: dup: "},
    };
    for (const error_case &c : table) {
        child_result r = report({"-p", c.platform, "-s", "return"});
        EXPECT_EQ(r.status, 2) << c.platform << ": " << r.err;
        size_t reason = r.out.find(c.reason);
        ASSERT_NE(reason, std::string::npos) << c.platform << ": " << r.out;
        EXPECT_EQ(r.out.find(c.reason, reason + 1), std::string::npos) << c.platform << ": said twice\n" << r.out;
        const std::string said = c.headline.empty() ? "  reason:   " + c.reason : "  why:      " + c.reason;
        EXPECT_NE(r.out.find(said), std::string::npos) << c.platform << ": " << r.out;
        if (!c.headline.empty()) {
            EXPECT_NE(r.out.find("  reason:   " + c.headline), std::string::npos) << c.platform << ": " << r.out;
        }
    }
}

TEST_F(report_test, kills_a_hung_host_with_everything_it_started) {
    // Long enough for the fake to start its child on a loaded machine; the
    // report itself multiplies the limit by CANCELEXIT_TIMEOUT_FACTOR.
    const double limit = 3;
    child_result r = report({"-p", fake("hang"), "-s", "return", "-t", std::to_string(limit)});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("hang"), std::string::npos) << r.out;
    EXPECT_LT(r.seconds, (limit + 2) * time_factor()) << "a hung run must end within its time limit and a little";
    std::ifstream pidfile(dir / "pid");
    pid_t left = 0;
    ASSERT_TRUE(pidfile >> left) << "the fake host did not start its child";
    left = test::seen_here(left, dir / "pid");
    EXPECT_TRUE(left == 0 || !running(left)) << "the hung host's child " << left << " is still running";
}

TEST_F(report_test, shows_a_signal_and_a_failure_with_what_was_expected) {
    child_result r = report({"-p", fake("status"), "-s", "return,exit"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\nfake: 2 fail\n\nfail: fake, every scenario alike\n  reason:   fake-host: a line on stderr\n"
                         "  expected: status 0, stdout \"\"\n  got:      status 7, stdout \"\"\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "");
}

TEST_F(report_test, repeated_runs_show_each_one_that_differs) {
    json j = report_json({"-p", fake("first-run-fails"), "-s", "return", "-r", "4"}, 1);
    ASSERT_EQ(j["results"].size(), 4u);
    EXPECT_EQ(j["summary"]["pass"], 3);
    EXPECT_EQ(j["summary"]["fail"], 1);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    child_result text = report({"-p", fake("first-run-fails"), "-s", "return", "-r", "4"});
    EXPECT_NE(text.out.find("\nreturn    fail 25% (4-69%)\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\nfail: fake return (run "), std::string::npos) << text.out;
}

// A platform whose host cannot be started is that platform's "did not run",
// with why, and the others run: no longer the whole report's error.
TEST_F(report_test, a_platform_that_cannot_start_did_not_run_and_the_others_run) {
    std::filesystem::path plain = dir / "not-executable", folder = dir / "a-folder";
    std::ofstream(plain) << "#!/bin/sh\nexec \"$@\"\n";
    std::filesystem::create_directories(folder);
    std::ofstream(dir / "none-known") << "# nothing known\n";
    const std::string host = HOST;
    struct start_case {
        std::string command, why;
    };
    const start_case table[] = {
        {"/nonexistent/cancelexit-host", "/nonexistent/cancelexit-host is not an executable file"},
        {"env /nonexistent/cancelexit-host", "/nonexistent/cancelexit-host is not an executable file"},
        {"no-such-wrapper " + host, "no-such-wrapper is not a program in PATH"},
        {plain.string() + " " + host, plain.string() + " is not an executable file"},
        {folder.string() + " " + host, folder.string() + " is not an executable file"},
    };
    for (const start_case &c : table) {
        child_result r = report({"-p", "broken=" + c.command, "-p", fake("pass"), "-s", "return"});
        EXPECT_EQ(r.status, 0) << c.command << "\n" << r.err;
        EXPECT_NE(r.out.find("\nbroken    skip\nfake      pass\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\n1 of 2 platforms ran; these did not:\n  broken: cannot start: " + c.why + "\n"),
                  std::string::npos)
            << r.out;
        json j = report_json({"-p", "broken=" + c.command, "-p", fake("pass"), "-s", "return", "--strict-known",
                              "--known", (dir / "none-known").string()},
                             1);
        EXPECT_EQ(j["platforms"][0]["unavailable"], "cannot start: " + c.why) << c.command;
    }
}

TEST_F(report_test, an_unavailable_platform_is_skipped_with_its_reason) {
    json j = report_json({"-p", fake("pass"), "-u", "musl=apt-get install musl-tools", "-s", "return"}, 0);
    ASSERT_EQ(j["results"].size(), 2u);
    const json &musl = j["results"][0]["platform"] == "musl" ? j["results"][0] : j["results"][1];
    EXPECT_EQ(musl["platform"], "musl");
    EXPECT_EQ(musl["verdict"], "skip");
    EXPECT_EQ(musl["reason"], "apt-get install musl-tools");
    EXPECT_TRUE(musl["status"].is_null());
}

TEST(report, json_holds_every_field_of_every_run) {
    json j = report_json({"-r", "2"}, 0);
    ASSERT_EQ(j["results"].size(), 2 * scenarios.size());
    for (const json &r : j["results"]) {
        for (const char *key : {"platform", "scenario", "run", "verdict", "expected", "status", "signal", "stdout",
                                "stderr", "seconds", "reason"})
            EXPECT_TRUE(r.contains(key)) << key;
        EXPECT_EQ(r["verdict"], "pass") << r.dump();
        EXPECT_TRUE(r["run"] == 1 || r["run"] == 2);
        EXPECT_EQ(r["status"], r["expected"]["status"]);
        EXPECT_EQ(r["stdout"], r["expected"]["stdout"]);
        EXPECT_TRUE(r["signal"].is_null());
        EXPECT_TRUE(r["reason"].is_null());
    }
    EXPECT_EQ(j["summary"], json({{"pass", 2 * scenarios.size()}, {"fail", 0}, {"hang", 0}, {"crash", 0}, {"skip", 0},
                                  {"error", 0}}));
}

TEST_F(report_test, markdown_marks_and_explains_each_run_that_did_not_pass) {
    child_result r = report({"-p", fake("status"), "-s", "return", "-f", "markdown"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("| return | **fail** |\n\n- **fail** fake return: fake-host: a line on stderr\n"
                         "  - reproduce: `cd "),
              std::string::npos)
        << r.out;
}

TEST_F(report_test, tap_has_a_point_per_run_a_skip_directive_and_a_yaml_block) {
    child_result r = report({"-p", fake("still-loaded"), "-s", "unload,never-called", "-f", "tap"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("TAP version 13\n", 0), 0u) << r.out;
    EXPECT_TRUE(r.out.ends_with("\n1..2\n")) << r.out;
    // Points are numbered in the order the runs end.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nok [12] - fake unload \\(run 1\\) # SKIP the platform kept")))
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nnot ok [12] - fake never-called \\(run 1\\)\n  ---\n")))
        << r.out;
    EXPECT_NE(r.out.find("  expected:\n    status: 1\n    stdout: \"cancel failed\\n\"\n"), std::string::npos);
    EXPECT_NE(r.out.find("  got:\n    status: 0\n"), std::string::npos);
    EXPECT_NE(r.out.find("\n  ...\n"), std::string::npos);
}

// A YAML block stays ASCII, as prove wants it, whatever a host wrote: its
// UTF-8 as \u escapes, its quotes and controls escaped as JSON escapes them.
TEST(report, tap_yaml_is_ascii_and_escaped_as_json) {
    child_result r = report({"-q", "-p", "w=sh -c 'printf \"h\\303\\251 \\\"q\\\"\\t\\001\\n\" >&2; printf \"ok\\\\\" ; exit 3'",
                             "-s", "return", "-f", "tap"});
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n  headline: \"h\\u00e9 \\\"q\\\"\\t\\\\x01\"\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n    stderr: \"h\\u00e9 \\\"q\\\"\\t\\\\x01\\n\"\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n    stdout: \"ok\\\\\"\n"), std::string::npos) << r.out;
}

TEST(report, text_and_markdown_tables_have_a_row_per_scenario) {
    child_result text = report({"-s", "return,unload"});
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("\nreturn    pass\nunload    pass\n"), std::string::npos) << text.out;
    EXPECT_TRUE(std::regex_search(text.out, std::regex("\n2 pass, 0 fail, 0 hang, 0 crash, 0 skip, 0 error in [0-9.]+ s\n")))
        << text.out;
    child_result md = report({"-s", "return", "-f", "markdown"});
    EXPECT_NE(md.out.find("|---|---|\n| return | pass |\n"), std::string::npos) << md.out;
}

TEST_F(report_test, writes_the_json_report_beside_the_table) {
    child_result r = report({"-s", "return", "--json", (dir / "report.json").string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\nreturn    pass\n"), std::string::npos) << r.out;
    std::ifstream written(dir / "report.json");
    json j = json::parse(written);
    EXPECT_EQ(j["results"][0]["scenario"], "return");
}

TEST(report, lists_every_scenario_with_its_expected_outcome) {
    child_result r = report({"-l"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n')), scenarios.size());
    EXPECT_NE(r.out.find("join-refused    status 1, stdout \"join failed\\n\""), std::string::npos) << r.out;
}

TEST(report, lists_the_chosen_scenarios_in_json) {
    json all = report_json({"--list"}, 0);
    ASSERT_EQ(all["scenarios"].size(), scenarios.size());
    for (size_t i = 0; i < scenarios.size(); ++i) {
        EXPECT_EQ(all["scenarios"][i]["name"], scenarios[i].name);
        EXPECT_EQ(all["scenarios"][i]["expected"]["status"], scenarios[i].status);
        EXPECT_EQ(all["scenarios"][i]["expected"]["stdout"], scenarios[i].out);
    }
    EXPECT_EQ(all["cancelexit"]["report_format"], 1);
    json some = report_json({"-s", "unload,join-refused", "-l"}, 0);
    ASSERT_EQ(some["scenarios"].size(), 2u);
    EXPECT_EQ(some["scenarios"][0]["host"], "cancelexit-host-dl");
    EXPECT_EQ(some["scenarios"][1]["expected"]["stdout"], "join failed\n");
}

// --failfast starts no run once one did not pass (those already running
// end and are judged); the exit status is what the runs gave.
TEST_F(report_test, failfast_starts_no_run_after_one_that_did_not_pass) {
    json failed = report_json({"-p", fake("status"), "-r", "50", "-j", "2", "--failfast"}, 1);
    EXPECT_GE(failed["results"].size(), 1u);
    EXPECT_LE(failed["results"].size(), 2u) << "at most the runs already going";
    json error = report_json({"-p", fake("set-up-fails"), "-r", "50", "-j", "1", "--failfast"}, 2);
    EXPECT_EQ(error["results"].size(), 1u);
    child_result text = report({"-p", fake("status"), "-r", "50", "-j", "1", "--failfast"});
    EXPECT_EQ(text.status, 1);
    EXPECT_NE(text.out.find("\n799 runs not started: --failfast stopped at the first run that did not pass\n"),
              std::string::npos) << text.out;
    json passing = report_json({"-r", "2", "--failfast"}, 0);
    EXPECT_EQ(passing["results"].size(), 2 * scenarios.size());
}

TEST(report, help_and_version_go_to_stdout) {
    for (const char *flag : {"-h", "--help", "--version"}) {
        child_result r = report({flag});
        EXPECT_EQ(r.status, 0) << flag;
        EXPECT_FALSE(r.out.empty()) << flag;
        EXPECT_EQ(r.err, "") << flag;
    }
}

// --version, and every report, says the commit the report was built from,
// where its sources are a git checkout.
TEST(report, the_version_says_the_commit_it_was_built_from) {
    std::string version = report({"--version"}).out;
    child_result head = run_child({"git", "-C", SOURCE_DIR, "rev-parse", "--short=12", "HEAD"}, 30s);
    if (head.status != 0 || !std::filesystem::exists(SOURCE_DIR "/.git"))
        GTEST_SKIP() << "the sources are no git checkout: " << version;
    std::string commit = head.out.substr(0, head.out.find('\n'));
    EXPECT_TRUE(version.starts_with("cancelexit 0.1.0 (commit " + commit + ")\n") ||
                version.starts_with("cancelexit 0.1.0 (commit " + commit + "-dirty)\n"))
        << version << " is not of " << commit;
    json j = report_json({"-s", "return", "-f", "json"}, 0);
    EXPECT_EQ("cancelexit " + j["platforms"][0]["report_version"].get<std::string>() + "\n", version);
}

struct bad_case {
    std::vector<std::string> args;
    std::string message;
};

TEST(report, each_bad_argument_gives_status_2_and_one_line) {
    const bad_case table[] = {
        {{"-t", "soon"}, "cancelexit: --timeout takes a number of seconds from 0.001 to 1e9 (e.g. -t 5)\n"},
        {{"--timeout=0"}, "cancelexit: --timeout takes a number of seconds from 0.001 to 1e9 (e.g. -t 5)\n"},
        // Limits the clock cannot keep would end every run at once as hung.
        {{"-t", "1e10"}, "cancelexit: --timeout takes a number of seconds from 0.001 to 1e9 (e.g. -t 5)\n"},
        {{"-t", "inf"}, "cancelexit: --timeout takes a number of seconds from 0.001 to 1e9 (e.g. -t 5)\n"},
        {{"-t", "1e-9"}, "cancelexit: --timeout takes a number of seconds from 0.001 to 1e9 (e.g. -t 5)\n"},
        {{"-t", "nan"}, "cancelexit: --timeout takes a number of seconds from 0.001 to 1e9 (e.g. -t 5)\n"},
        {{"-s", "return,exit,return"}, "cancelexit: scenario 'return' is named twice\n"},
        {{"--json", ""}, "cancelexit: --json takes a file name (e.g. --json build/matrix.json)\n"},
        {{"--", "-s"}, "cancelexit: unexpected argument '-s' (see cancelexit --help)\n"},
        {{"--capture", "1"}, "cancelexit: --capture takes a number of bytes, at least 2 (e.g. --capture 65536)\n"},
        {{"-t"}, "cancelexit: -t needs a value (e.g. -t 5)\n"},
        {{"-j", "0"}, "cancelexit: --jobs takes a whole number from 1 to 1000 (e.g. -j 4)\n"},
        {{"-r", "-1"}, "cancelexit: --repeat takes a whole number from 1 to 4294967295 (e.g. -r 200)\n"},
        {{"-r", "4294967296"}, "cancelexit: --repeat takes a whole number from 1 to 4294967295 (e.g. -r 200)\n"},
        {{"-f", "xunit"}, "cancelexit: --format takes text, json, tap, markdown, junit or html (e.g. -f json)\n"},
        {{"-s", "nope"}, "cancelexit: unknown scenario 'nope' (see cancelexit --list)\n"},
        {{"-p", "novalue"}, "cancelexit: --platform takes NAME=COMMAND (e.g. -p valgrind='valgrind -q build/bin/cancelexit-host')\n"},
        {{"-p", "a=x", "-p", "a=y"}, "cancelexit: platform 'a' is named twice\n"},
        {{"--list=yes"}, "cancelexit: --list takes no value\n"},
        {{"--json", "/nonexistent/dir/report.json"}, "cancelexit: cannot write /nonexistent/dir/report.json: No such file or directory\n"},
        {{"--bogus"}, "cancelexit: unknown option --bogus (see cancelexit --help)\n"},
        {{"--tap-version", "12"}, "cancelexit: --tap-version takes 13 or 14 (e.g. --tap-version 14)\n"},
        {{"extra"}, "cancelexit: unexpected argument 'extra' (see cancelexit --help)\n"},
    };
    for (const bad_case &c : table) {
        child_result r = report(c.args);
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, "") << c.args[0];
    }
}

TEST(report, a_bad_timeout_factor_is_a_usage_error) {
    for (const char *factor : {"slow", "inf", "1e-12"}) {
        setenv("CANCELEXIT_TIMEOUT_FACTOR", factor, 1);
        child_result r = report({"-s", "return"});
        unsetenv("CANCELEXIT_TIMEOUT_FACTOR");
        EXPECT_EQ(r.status, 2) << factor;
        EXPECT_EQ(r.err.rfind("cancelexit: CANCELEXIT_TIMEOUT_FACTOR", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

TEST_F(report_test, the_timeout_factor_scales_the_time_limit) {
    setenv("CANCELEXIT_TIMEOUT_FACTOR", "0.25", 1);
    child_result r = report({"-p", fake("hang"), "-s", "return", "-t", "2"});
    unsetenv("CANCELEXIT_TIMEOUT_FACTOR");
    EXPECT_EQ(r.status, 1);
    EXPECT_LT(r.seconds, 1.5) << "a factor of 0.25 makes a 2 s limit half a second";
}

}  // namespace


// Stopped by a signal, the report kills every run with all it started,
// writes no half of a document, and says how it ended.
TEST_F(report_test, a_stop_signal_kills_every_run_and_leaves_no_half_report) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        std::filesystem::remove(dir / "pid");
        background_report r(dir, {"-p", fake("hang"), "-s", "return", "-t", "60", "-f", "json", "--json",
                                  (dir / "report.json").string()});
        pid_t left = pid_in(dir / "pid");
        ASSERT_NE(left, 0) << "the fake host did not start its child";
        kill(r.pid, signal);
        int status = r.wait(std::chrono::seconds(10));
        ASSERT_TRUE(WIFEXITED(status)) << strsignal(signal) << ": the report did not end by itself";
        EXPECT_EQ(WEXITSTATUS(status), 128 + signal) << strsignal(signal);
        EXPECT_FALSE(running(left)) << strsignal(signal) << ": the hung host's child " << left << " is still running";
        EXPECT_EQ(r.read(r.out), "") << strsignal(signal);
        EXPECT_NE(r.read(r.err).find("stopped by"), std::string::npos) << r.read(r.err);
        EXPECT_FALSE(std::filesystem::exists(dir / "report.json")) << strsignal(signal);
        for (const auto &entry : std::filesystem::directory_iterator(dir))
            EXPECT_EQ(entry.path().string().find("report.json."), std::string::npos) << entry.path();
    }
}

// A descendant that left the run's group and kept its pipes open is killed,
// and the run is judged by the host's own end, not held for the time limit.
TEST_F(report_test, a_descendant_that_left_the_group_is_killed_and_waits_for_nothing) {
    child_result r = report({"-p", fake("escape"), "-s", "return", "-t", "30", "-f", "json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(r.seconds, 5) << "the run waited for the escaped child";
    EXPECT_EQ(json::parse(r.out)["results"][0]["verdict"], "pass");
    pid_t written = test::written_pid(dir / "pid"), left = test::seen_here(written, dir / "pid");
    ASSERT_NE(written, 0);
    EXPECT_TRUE(left == 0 || !running(left)) << "the escaped child " << left << " is still running";
}

// A run's output is read when it has ended, or at a look while it runs,
// not as it comes: a host that writes more than its pipes hold, to both at
// once and in pieces of every size, still gets every byte of both read, in
// order, whether it runs as a host or as the report's own tool.
TEST(child, a_host_that_writes_more_than_a_pipe_holds_loses_no_byte) {
    std::string expected;
    for (int n = 1; n <= 200000; ++n)
        expected += std::to_string(n) + "\n";
    ASSERT_GT(expected.size(), size_t(1) << 20);
    const std::vector<std::string> both = {"sh", "-c", "seq 1 200000 >&2 & seq 1 200000; wait"},
                                   one_then_other = {"sh", "-c", "seq 1 200000; seq 1 200000 >&2"};
    for (const auto &command : {both, one_then_other})
        for (started_as as : {started_as::host, started_as::tool}) {
            child_result r = run_child(command, 120s, output_to::pipe, size_t(4) << 20, false, nullptr, as);
            EXPECT_EQ(r.how, ending::exited) << command.back();
            EXPECT_EQ(r.status, 0) << command.back();
            EXPECT_TRUE(r.out == expected) << command.back() << ": stdout " << r.out.size() << " bytes";
            EXPECT_TRUE(r.err == expected) << command.back() << ": stderr " << r.err.size() << " bytes";
            EXPECT_EQ(r.err_capture.bytes, expected.size());
        }
}

// Output without end is kept to its head and tail, in every format, and
// stdout is never repeated in the reason.
TEST_F(report_test, endless_output_is_kept_to_its_head_and_tail) {
    json j = report_json({"-p", fake("flood"), "-s", "return", "-t", "1", "--capture", "4096"}, 1);
    const json &r = j["results"][0];
    EXPECT_EQ(r["verdict"], "hang");
    EXPECT_TRUE(r["truncated"]);
    EXPECT_GT(r["stdout_bytes"].get<uint64_t>(), 4096u);
    std::string out = r["stdout"];
    EXPECT_LT(out.size(), 4096u + 100) << "more than the head and tail were kept";
    EXPECT_NE(out.find(" bytes left out ...]"), std::string::npos);
    EXPECT_LT(r["reason"].get<std::string>().size(), 200u) << r["reason"];
    child_result text = report({"-p", fake("flood"), "-s", "return", "-t", "1", "--capture", "4096"});
    EXPECT_NE(text.out.find(" bytes in all)"), std::string::npos) << text.out.substr(0, 2000);
    EXPECT_LT(text.out.size(), 2000u);
}

// What a host writes can hold anything; nothing of it reaches a terminal
// raw, and no name or reason can add a TAP test point.
TEST_F(report_test, output_and_names_from_outside_cannot_break_the_formats) {
    child_result text = report({"-p", fake("terminal"), "-s", "return"});
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.out.find('\033'), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("reason:   fake-host: \\x1b]0;retitled\\x07"), std::string::npos) << text.out;
    child_result tap = report({"-p", fake("pass"), "-u", "x=a\nnot ok 99 # b", "-s", "return", "-f", "tap"});
    EXPECT_EQ(tap.status, 0);
    EXPECT_EQ(tap.out.find("\nnot ok"), std::string::npos) << tap.out;
    EXPECT_NE(tap.out.find("# SKIP a\\x0anot ok 99 \\# b"), std::string::npos) << tap.out;
}

// What the report writes, or fails to, is its own verdict.
struct output_case {
    std::string shell;  // how the report is started, REPORT standing for it
    int status;
    std::string message;
};

TEST_F(report_test, an_output_that_cannot_be_written_fails_the_report) {
    const std::string json_file = (dir / "report.json").string();
    const output_case table[] = {
        {"REPORT -s return > /dev/full", 2, "cancelexit: cannot write the report to standard output: No space left"},
        {"REPORT -s return -f json > /dev/full", 2, "cancelexit: cannot write the report to standard output"},
        {"REPORT -s return --json /dev/full", 2, "cancelexit: cannot write /dev/full: No space left on device"},
        {"REPORT -s return --json " + json_file + " >&-", 2, "cancelexit: cannot write the report to standard output"},
        // What each command writes on its own: its help, the list, the
        // version, and the line repro ends with.
        {"REPORT --help > /dev/full", 2, "cancelexit: cannot write standard output: No space left on device\n"},
        {"REPORT merge --help > /dev/full", 2, "cancelexit: cannot write standard output: No space left on device\n"},
        {"REPORT repro --help > /dev/full", 2, "cancelexit: cannot write standard output: No space left on device\n"},
        {"REPORT known --help > /dev/full", 2, "cancelexit: cannot write standard output: No space left on device\n"},
        {"REPORT --list > /dev/full", 2, "cancelexit: cannot write standard output: No space left on device\n"},
        {"REPORT --version > /dev/full", 2, "cancelexit: cannot write standard output: No space left on device\n"},
        {"REPORT repro -p fake='" FAKE_HOST " status' fake return " + (dir / "r").string() + " > /dev/full", 2,
         "cancelexit: cannot write standard output: No space left on device\n"},
    };
    for (const output_case &c : table) {
        std::string command = c.shell;
        command.replace(command.find("REPORT"), 6, REPORT);
        child_result r = run_child({"sh", "-c", command}, 60s);
        EXPECT_EQ(r.status, c.status) << c.shell;
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << c.shell << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.shell << ": " << r.err;
        EXPECT_FALSE(std::filesystem::exists(json_file)) << c.shell;
    }
}

// No run starts under a stack limit no thread can start under: the report's
// own limit.
TEST_F(report_test, an_old_json_report_is_kept_when_no_run_starts) {
    const auto file = dir / "report.json";
    std::ofstream(file) << "{\"old\": true}\n";
    child_result r = run_child({"bash", "-c", "ulimit -s 1000000000 && exec " REPORT " --json " + file.string()}, 60s);
    EXPECT_NE(r.status, 0) << r.err;
    std::ifstream in(file);
    EXPECT_EQ(json::parse(in)["old"], true);
}

// Whatever state the report is started in, it gives its verdicts.
TEST(report, an_inherited_state_changes_no_verdict) {
    const std::vector<std::string> table[] = {
        {"env", "--ignore-signal=CHLD", REPORT, "-s", "return,exit", "-t", "5"},
        {"env", "--block-signal=CHLD", REPORT, "-s", "return,exit", "-t", "5"},
        {"sh", "-c", std::string("ulimit -n 24; exec ") + REPORT + " -s return,exit,unload -j 15"},
    };
    for (const auto &command : table) {
        child_result r = run_child(command, 30s);
        EXPECT_EQ(r.status, 0) << command[1] << ": " << r.err << r.out;
        EXPECT_LT(r.seconds, 5) << command[1];
    }
}

// Colour and line clearing only where the terminal can show them, and
// only ASCII of the report's own unless the locale says UTF-8.
TEST(report, a_dumb_terminal_and_an_ascii_locale_get_plain_text) {
    struct terminal_case {
        std::string term, locale;
        bool colour, utf8;
    };
    const terminal_case table[] = {
        {"xterm", "C.UTF-8", true, true},
        {"dumb", "C.UTF-8", false, true},
        {"", "en_US.utf8", false, true},
        {"xterm", "C", true, false},
        {"xterm", "POSIX", true, false},
    };
    const std::string forced = std::string("forced=") + HOST + " --ignore-cancel";
    for (const terminal_case &c : table) {
        child_result r = run_child({"env", "TERM=" + c.term, "LC_ALL=" + c.locale, REPORT, "-p", forced, "-s", "return",
                                    "-t", "0.5"},
                                   30s, output_to::terminal);
        EXPECT_EQ(r.out.find("\033[") != std::string::npos, c.colour) << c.term << " " << c.locale << ": " << r.out;
        EXPECT_EQ(r.out.find("read(") != std::string::npos, true) << r.out;
        EXPECT_EQ(r.out.find("\xe2\x80\xa6") != std::string::npos, c.utf8) << c.locale << ": " << r.out;
        EXPECT_EQ(r.out.find(", ...)") != std::string::npos, !c.utf8) << c.locale << ": " << r.out;
    }
}

TEST(shell_words, splits_as_a_shell_would_without_one) {
    using words = std::vector<std::string>;
    const std::pair<std::string, std::optional<words>> table[] = {
        {"valgrind -q  host", words{"valgrind", "-q", "host"}},
        {"env 'A=b c' host", words{"env", "A=b c", "host"}},
        {"env \"A=\\\"b\\\" $HOME\" host", words{"env", "A=\"b\" $HOME", "host"}},
        {"a\\ b 'it'\\''s' \"\"", words{"a b", "it's", ""}},
        {"  ", words{}},
        {"env 'A=b", std::nullopt},
        {"env \"A=b", std::nullopt},
        {"host \\", std::nullopt},
    };
    for (const auto &[line, split] : table)
        EXPECT_EQ(shell_words(line), split) << line;
}

// A quoted word reaches the host whole; a wrapper that exits 127 because
// what it should run is not there is the probe's error, not a platform's.
TEST(report, a_platform_command_is_split_as_a_shell_would) {
    json quoted = report_json({"-p", std::string("q=env 'A=b c' ") + HOST, "-s", "return"}, 0);
    EXPECT_EQ(quoted["platforms"][0]["command"], json({"env", "A=b c", HOST}));
    EXPECT_EQ(quoted["results"][0]["verdict"], "pass");
    json missing = report_json({"-p", std::string("m=env 'A=b c' /nonexistent/wrapper ") + HOST, "-s", "return"}, 2);
    EXPECT_EQ(missing["results"][0]["verdict"], "error");
    child_result unclosed = report({"-p", "u=env 'A=b", "-s", "return"});
    EXPECT_EQ(unclosed.status, 2);
    EXPECT_EQ(unclosed.err, "cancelexit: --platform u: the command has an unclosed quote or ends in a lone \\\n");
}

// In a log (a CI job's), a line at most every 30 s that says the runs done,
// the findings so far and about how long is left.
TEST(progress, a_log_gets_a_line_at_most_every_30_s) {
    options o;
    o.platforms.push_back({"fake", {"fake-host"}, "", {}});
    o.chosen = {&scenarios[0]};
    o.known_file = "known";
    judged_runs judged(o);
    child_result failed;
    failed.status = 7;
    judged.add({&o.platforms[0], &scenarios[0], 1, failed, {verdict::fail, "it failed"}, true});
    // Runs of 7.5 s each, one at a time: 16 in 2 min.
    o.repeat = 16;
    time_estimate estimate(o);
    auto done = [&](int runs) {
        child_result run;
        run.seconds = 7.5;
        for (int i = 0; i < runs; ++i)
            estimate.add({&o.platforms[0], &scenarios[0], 1, run, {verdict::pass, ""}, true});
    };
    const auto start = progress_log::clock::now();
    progress_log log(start);
    done(4);
    EXPECT_EQ(log.due(4, 16, estimate, judged, start + 29s), "");
    EXPECT_EQ(log.due(4, 16, estimate, judged, start + 30s),
              "cancelexit: 4/16 runs, 1 finding (1 new), 0:30 elapsed, about 2 min left");
    done(1);
    EXPECT_EQ(log.due(5, 16, estimate, judged, start + 59s), "") << "30 s from the line before";
    done(10);
    EXPECT_EQ(log.due(15, 16, estimate, judged, start + 112s),
              "cancelexit: 15/16 runs, 1 finding (1 new), 1:52 elapsed, about 10 s left");
    done(1);
    EXPECT_EQ(log.due(16, 16, estimate, judged, start + 300s), "") << "none once every run is done";
    const std::pair<std::chrono::milliseconds, std::string> left[] = {
        {0ms, "about 10 s"}, {44s, "about 40 s"}, {90s, "about 2 min"}, {3900s, "about 1 h 5 min"}, {7200s, "about 2 h"}};
    for (const auto &[ms, text] : left)
        EXPECT_EQ(about(ms), text);
}

// Progress never garbles a log or a terminal: none in a short run's log;
// on a terminal one line, cut to its width, wiped within it whether the
// terminal can clear a line or not.
TEST(report, progress_fits_the_log_or_the_terminal_it_goes_to) {
    for (const char *given : {"CI=true", "CI=1"}) {
        child_result r = run_child({"env", given, REPORT, "-s", "return"}, 30s);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "") << given << ": no line before 30 s, and never a carriage return";
    }
    const std::string forced = std::string("forced=") + HOST + " --ignore-cancel";
    for (const char *term : {"TERM=dumb", "TERM=xterm"}) {
        child_result r = run_child({"env", term, "sh", "-c", "stty cols 30 rows 10 <&1 && exec \"$0\" \"$@\" 2>&1", REPORT,
                                    "-p", forced, "-s", "return,exit,twice,dlopen", "-t", "0.3", "-j", "1", "-q"},
                                   60s, output_to::terminal);
        ASSERT_NE(r.out.find("cancelexit: 1/4 runs"), std::string::npos) << term << ": " << r.out;
        // Each stretch between carriage returns (and line clearings) holds
        // at most 29 columns: nothing wraps.
        std::string drawn = std::regex_replace(r.out.substr(0, r.out.find("scenario")), std::regex("\033\\[K"), "\r");
        std::istringstream stretches(drawn);
        for (std::string stretch; std::getline(stretches, stretch, '\r');)
            EXPECT_LE(stretch.size(), 29u) << term << ": \"" << stretch << "\"";
    }
}

// --color, then FORCE_COLOR, then NO_COLOR, then whether stdout is a
// terminal that shows colours, in a run and in a merge.
TEST(report, colour_follows_the_option_then_force_color_then_no_color) {
    const std::string json_file = (std::filesystem::temp_directory_path() /
                                   ("cancelexit-colour-" + std::to_string(getpid()) + ".json")).string();
    ASSERT_EQ(report({"-s", "return", "--json", json_file}).status, 0);
    struct colour_case {
        bool terminal;
        std::vector<std::string> env, args;
        bool colour;
    };
    const colour_case table[] = {
        {true, {}, {}, true},
        {false, {}, {}, false},
        {true, {"NO_COLOR=1"}, {}, false},
        {true, {"NO_COLOR="}, {}, true},
        {false, {"FORCE_COLOR=1"}, {}, true},
        {true, {"FORCE_COLOR=0"}, {}, false},
        {true, {"FORCE_COLOR=false"}, {}, false},
        {false, {"NO_COLOR=1", "FORCE_COLOR=1"}, {}, true},
        {false, {}, {"--color=always"}, true},
        {true, {"FORCE_COLOR=1"}, {"--color=never"}, false},
        {true, {"NO_COLOR=1"}, {"--color", "auto"}, false},
        {false, {"NO_COLOR=1"}, {"--color=always"}, true},
    };
    for (const colour_case &c : table)
        for (bool merged : {false, true}) {
            std::vector<std::string> args = {"env", "-u", "NO_COLOR", "-u", "FORCE_COLOR", "TERM=xterm"};
            args.insert(args.end(), c.env.begin(), c.env.end());
            args.push_back(REPORT);
            if (merged)
                args.push_back("merge");
            args.insert(args.end(), c.args.begin(), c.args.end());
            if (merged)
                args.push_back(json_file);
            else
                args.insert(args.end(), {"-s", "return"});
            child_result r = run_child(args, 30s, c.terminal ? output_to::terminal : output_to::pipe);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out.find("\033[32mpass") != std::string::npos, c.colour)
                << testing::PrintToString(args) << (c.terminal ? " on a terminal" : "") << ":\n" << r.out;
        }
    std::filesystem::remove(json_file);
}

TEST(progress, says_done_of_total_the_share_the_time_taken_and_left_and_the_non_passes) {
    struct progress_case {
        uint64_t done, total;
        std::chrono::milliseconds elapsed;
        uint64_t not_passed;
        std::string text;
    };
    const progress_case table[] = {
        {0, 16, 0ms, 0, "0/16 runs, 0.0%, 0:00 elapsed, 0 did not pass"},
        {4, 16, 3000ms, 1, "4/16 runs, 25.0%, 0:03 elapsed, 0:09 left, 1 did not pass"},
        {7888, 160000, 12500ms, 3, "7888/160000 runs, 4.9%, 0:12 elapsed, 4:01 left, 3 did not pass"},
        {1, 3, 3723000ms, 0, "1/3 runs, 33.3%, 1:02:03 elapsed, 2:04:06 left, 0 did not pass"},
    };
    // The time left as the runs so far say it: of runs alike, one at a time,
    // the share of the time taken that the runs left are of those done.
    for (const progress_case &c : table) {
        options o;
        o.platforms.push_back({"one", {"host"}, "", {}});
        o.chosen = {&scenarios[0]};
        o.repeat = static_cast<unsigned>(c.total);
        time_estimate left(o);
        child_result run;
        run.seconds = c.done ? double(c.elapsed.count()) / 1000 / double(c.done) : 0;
        for (uint64_t i = 0; i < c.done; ++i)
            left.add({&o.platforms[0], &scenarios[0], 1, run, {verdict::pass, ""}, true});
        EXPECT_EQ(progress_text(c.done, c.total, c.elapsed, left.left(c.elapsed), c.not_passed), c.text);
    }
}

// The slowest platforms' runs start first, so that the runs done at first
// are theirs: the time left counts each platform's runs at its own pace,
// not all at the pace of those done, which said 2-2.4 times the time left.
TEST(progress, the_time_left_counts_each_platforms_runs_at_its_own_pace) {
    struct pace_case {
        std::string what;
        double fast_seconds_said;  // the fast platform's seconds, as a platforms file says (0: not said)
        int fast_done;             // of its 100 runs, after 20 of the slow platform's 100 (1 s each)
        std::chrono::milliseconds elapsed, left;
    };
    const pace_case table[] = {
        // Two cores busy: 80 s of the slow runs and 1 s of the fast ones left.
        {"the fast runs' seconds said", 0.01, 0, 10s, 40500ms},
        {"the fast runs measured", 0, 50, 10250ms, 40250ms},
        // Neither: as fast as the fastest measured, here the slow ones.
        {"the fast runs neither said nor measured", 0, 0, 10s, 90s},
    };
    for (const pace_case &c : table) {
        options o;
        o.platforms.push_back({"slow", {"host"}, "", {}});
        o.platforms.push_back({"fast", {"host"}, "", {}});
        o.platforms[1].seconds = c.fast_seconds_said;
        o.chosen = {&scenarios[0]};
        o.repeat = 100;
        time_estimate left(o);
        child_result slow, fast;
        slow.seconds = 1;
        fast.seconds = 0.01;
        for (int i = 0; i < 20; ++i)
            left.add({&o.platforms[0], &scenarios[0], 1, slow, {verdict::pass, ""}, true});
        for (int i = 0; i < c.fast_done; ++i)
            left.add({&o.platforms[1], &scenarios[0], 1, fast, {verdict::pass, ""}, true});
        std::optional<std::chrono::milliseconds> got = left.left(c.elapsed);
        ASSERT_TRUE(got) << c.what;
        EXPECT_NEAR(double(got->count()), double(c.left.count()), 100) << c.what;
    }
}

// A hung run says where each of its threads was, and a crashed one, run
// again under gdb, where it died.
struct stuck_case {
    std::string behaviour;
    std::vector<std::string> snapshot;  // a line of each, in order
};

TEST(report, a_hung_run_shows_where_each_thread_was) {
    const stuck_case table[] = {
        {"read", {"main (fake-stuck): read(", "pipe_read"}},
        {"join", {"main (fake-stuck): futex(…, FUTEX_WAIT", "thread (fake-stuck): pause("}},
        {"pause", {"main (fake-stuck): pause("}},
    };
    for (const stuck_case &c : table) {
        child_result r = report({"-p", std::string("stuck=") + FAKE_STUCK + " " + c.behaviour, "-s", "return", "-t",
                                 "2"});
        EXPECT_EQ(r.status, 1) << c.behaviour;
        size_t at = 0;
        for (const std::string &part : c.snapshot) {
            at = r.out.find(part, at);
            EXPECT_NE(at, std::string::npos) << c.behaviour << ": no " << part << " in\n" << r.out;
        }
        json j = report_json({"-p", std::string("stuck=") + FAKE_STUCK + " " + c.behaviour, "-s", "return", "-t",
                              "2"},
                             1);
        const json &threads = j["results"][0]["diagnosis"]["threads"];
        ASSERT_FALSE(threads.empty()) << c.behaviour;
        EXPECT_EQ(threads[0]["tid"], threads[0]["pid"]);
        EXPECT_EQ(threads[0]["name"], "fake-stuck");
    }
}

TEST(report, backtraces_show_the_stuck_call_and_the_fault) {
    if (run_child({"gdb", "--version"}, 10s).status != 0)
        GTEST_SKIP() << "gdb is not installed";
    json hung = report_json({"-p", std::string("stuck=") + FAKE_STUCK + " pause", "-s", "return", "-t", "2",
                             "--backtrace"},
                            1);
    const json &d = hung["results"][0]["diagnosis"];
    std::string said = d.contains("backtrace") ? d["backtrace"].get<std::string>() : d.value("no_backtrace", "");
    EXPECT_NE(said.find("pause"), std::string::npos) << said;
    // The fault is the debugger's own answer, whatever the program printed
    // before it crashed (forge-fault prints a SIGBUS at 0xdeadbeef).
    for (const char *how : {"crash", "forge-fault"}) {
        json crashed =
            report_json({"-p", std::string("stuck=") + FAKE_STUCK + " " + how, "-s", "return", "--backtrace"}, 1);
        const json &r = crashed["results"][0];
        EXPECT_EQ(r["verdict"], "crash") << how;
        std::string trace = r["diagnosis"].value("backtrace", "");
        EXPECT_NE(trace.find("received signal SIGSEGV"), std::string::npos) << r["diagnosis"].dump(2);
        EXPECT_EQ(trace.rfind("the fault: SIGSEGV, code 1 (SEGV_MAPERR: no mapping at the address), address 0x0\n", 0),
                  0u)
            << trace;
        EXPECT_EQ(trace.find("deadbeef"), std::string::npos) << how << ": " << trace;
        EXPECT_NE(trace.find("main"), std::string::npos) << trace;
    }
    child_result text = report({"-p", std::string("stuck=") + FAKE_STUCK + " crash", "-s", "return", "--backtrace"});
    // As the run gave it: a null pointer's address is 0x0.
    EXPECT_NE(text.out.find("  where:    the fault: SIGSEGV, code 1 (SEGV_MAPERR: no mapping at the address), address "
                            "0x0\n"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("  where:    #0  0x0"), std::string::npos) << text.out;
}

// With -v, the text has each hung or crashed run's backtraces after its
// group, not only a word that they were taken.
TEST(report, with_v_the_text_has_each_runs_backtraces_after_its_group) {
    if (run_child({"gdb", "--version"}, 10s).status != 0)
        GTEST_SKIP() << "gdb is not installed";
    struct backtrace_case {
        const char *behaviour, *group, *first, *frame;
    };
    const backtrace_case table[] = {
        {"join", "hang: stuck return\n", "    process ", "pthread_join"},
        {"crash", "crash: stuck return\n", "    the fault: SIGSEGV, code 1", " in main "},
    };
    for (const backtrace_case &c : table) {
        child_result r = report({"-p", std::string("stuck=") + FAKE_STUCK + " " + c.behaviour, "-s", "return", "-t",
                                 std::to_string(2 * time_factor()), "--backtrace", "-v"});
        const std::string head = "\n  backtraces:\n";
        size_t group = r.out.find(c.group), at = r.out.find(head, group);
        ASSERT_NE(group, std::string::npos) << r.out;
        ASSERT_NE(at, std::string::npos) << c.behaviour << ":\n" << r.out;
        EXPECT_LT(r.out.find("  reproduce: ", group), at) << "after the group's own lines\n" << r.out;
        at += head.size();
        std::string lines = r.out.substr(at, r.out.find("\n\n", at) - at);
        EXPECT_EQ(lines.rfind(c.first, 0), 0u) << lines;
        EXPECT_NE(lines.find(c.frame), std::string::npos) << lines;
        EXPECT_EQ(lines.find("libthread_db"), std::string::npos) << "gdb's own chatter\n" << lines;
        EXPECT_EQ(r.out.find("backtraces of every thread taken"), std::string::npos) << "they are shown\n" << r.out;
    }
    // Without -v a hang's are not shown: where they are is said instead.
    child_result quiet = report({"-p", std::string("stuck=") + FAKE_STUCK + " join", "-s", "return", "-t",
                                 std::to_string(2 * time_factor()), "--backtrace"});
    EXPECT_NE(quiet.out.find("  where:    backtraces of every thread taken (see -v, --json or -f tap)\n"),
              std::string::npos)
        << quiet.out;
    EXPECT_EQ(quiet.out.find("\n  backtraces:\n"), std::string::npos) << quiet.out;
}

// The lines of a backtrace the text shows: gdb's chatter left out, a bounded
// number of lines of a bounded length, and how many more there were.
TEST(report, a_backtrace_in_the_text_is_bounded) {
    diagnosis d;
    d.backtrace = "process 12:\n[Thread debugging using libthread_db enabled]\n\nThread 1 (LWP 12):\n";
    for (int frame = 0; frame < 100; ++frame)
        d.backtrace += "#" + std::to_string(frame) + "  0x1 in f" + std::to_string(frame) + " ()\n";
    d.backtrace += "#100 " + std::string(1000, 'x') + "\n[Inferior 1 (process 12) detached]\n";
    std::vector<std::string> lines = backtrace_lines(d, 10);
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[0], "process 12:");
    EXPECT_EQ(lines[1], "Thread 1 (LWP 12):");
    EXPECT_EQ(lines[9], "#7  0x1 in f7 ()");
    EXPECT_EQ(lines[10], "[... 93 more lines: see --json or -f tap]");
    std::vector<std::string> all = backtrace_lines(d, 1000);
    EXPECT_EQ(all.back(), "#100 " + std::string(395, 'x') + "[... 605 bytes left out]");
}

// JUnit XML that CI systems can read whatever the hosts wrote: valid
// against the common schema, one testcase per run, each outcome in its
// element.
TEST_F(report_test, junit_is_valid_and_has_a_testcase_per_run) {
    if (run_child({"xmllint", "--version"}, 10s).status != 0)
        GTEST_SKIP() << "xmllint is not installed";
    struct junit_case {
        std::vector<std::string> args;
        std::string element;
    };
    const junit_case table[] = {
        {{"-p", fake("pass"), "-s", "return"}, ""},
        {{"-p", fake("status"), "-s", "return"}, "<failure message=\"fake-host: a line on stderr\""},
        {{"-p", fake("bytes"), "-s", "return"}, "<failure"},
        {{"-p", fake("terminal"), "-s", "return"}, "\\x1b]0;retitled"},
        {{"-p", fake("set-up-fails"), "-s", "return"}, "<error message=\"cancelexit-host: dup: Bad file descriptor\""},
        {{"-u", "musl=not installed", "-s", "return,exit"}, "<skipped message=\"not installed\""},
        // Named as the marks where the document is put together.
        {{"-p", "cancelexit-testcases-here=" HOST, "-s", "return"}, "classname=\"cancelexit.cancelexit-testcases-here\""},
        {{"-p", "cancelexit-name-here=" HOST, "-s", "return"}, "name=\"return (run 1)\""},
        {{"-p", "cancelexit-time-here=" HOST, "-s", "return"}, "name=\"return (run 1)\" time=\"0."},
    };
    const auto file = dir / "junit.xml";
    for (const junit_case &c : table) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-f", "junit"});
        child_result r = report(args);
        std::ofstream(file) << r.out;
        child_result lint = run_child({"xmllint", "--noout", "--schema", JUNIT_XSD, file.string()}, 30s);
        EXPECT_EQ(lint.status, 0) << c.args[1] << ": " << lint.err << "\n" << r.out;
        size_t runs = c.args[0] == "-u" ? 2 : 1;
        size_t testcases = 0;
        for (size_t at = 0; (at = r.out.find("<testcase ", at)) != std::string::npos; ++at)
            ++testcases;
        EXPECT_EQ(testcases, runs) << r.out;
        if (!c.element.empty()) {
            EXPECT_NE(r.out.find(c.element), std::string::npos) << r.out;
        }
    }
}

// What a CI system's JUnit reader (junitparser) shows: a suite per
// platform with its identity, a class name Jenkins would not split inside
// the platform's name, each run's time, and the reason as the message, in
// a report and in a merge of reports.
TEST_F(report_test, a_junit_reader_sees_each_platform_its_identity_and_each_reason) {
    const auto file = dir / "junit.xml", json_file = dir / "report.json";
    auto read = [&](const std::vector<std::string> &args) {
        child_result r = report(args);
        std::ofstream(file) << r.out;
        return run_child({JUNIT_READ, file.string()}, 30s);
    };
    child_result seen =
        read({"-p", std::string("glibc-2.36=") + HOST, "-p", fake("status"), "-s", "return", "-f", "junit"});
    if (seen.status == 77)
        GTEST_SKIP() << seen.out;
    ASSERT_EQ(seen.status, 0) << seen.err;
    EXPECT_NE(seen.out.find("property glibc-2.36 c_library=glibc "), std::string::npos) << seen.out;
    EXPECT_NE(seen.out.find("property glibc-2.36 host.kernel="), std::string::npos) << seen.out;
    EXPECT_NE(seen.out.find("property fake c_library=fake 1.0\n"), std::string::npos) << seen.out;
    EXPECT_TRUE(std::regex_search(seen.out, std::regex("\ncase glibc-2.36 cancelexit.glibc-2_36.return \\(run 1\\) "
                                                       "0\\.[0-9]*[1-9][0-9]* pass \n")))
        << seen.out;
    EXPECT_NE(seen.out.find("case fake cancelexit.fake.return (run 1) "), std::string::npos) << seen.out;
    EXPECT_NE(seen.out.find(" failure fake-host: a line on stderr\n"), std::string::npos) << seen.out;

    ASSERT_EQ(report({"-p", fake("status"), "-s", "return,exit", "--json", json_file.string()}).status, 1);
    child_result merged = read({"merge", "-f", "junit", json_file.string()});
    ASSERT_EQ(merged.status, 0) << merged.err;
    EXPECT_EQ(std::regex_search(merged.out, std::regex("\ncase fake cancelexit.fake.return \\(run 1\\) [0-9.]+ failure fake-host: a line on stderr")), true)
        << merged.out;
    EXPECT_NE(merged.out.find("property fake c_library=fake 1.0\n"), std::string::npos) << merged.out;
    EXPECT_NE(merged.out.find("case fake cancelexit.fake.exit (run 1) "), std::string::npos) << merged.out;
}

// A platform's identity: the compiler that built its host, the musl
// release its loader prints (musl has no call that tells it) and the
// emulator's version, in the report and through a merge.
TEST_F(report_test, a_platform_says_its_compiler_musl_release_and_emulator) {
    auto script = [&](const std::string &name, const std::string &text) {
        std::ofstream(dir / name) << "#!/bin/sh\n" << text;
        std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all);
        return (dir / name).string();
    };
    std::string loader = script("libc.so", "[ $# -gt 0 ] && exec \"$@\"\n"
                                           "printf 'musl libc (x86_64)\\nVersion 1.2.9\\nDynamic Program Loader\\n' >&2\n"
                                           "exit 1\n");
    std::string emulator = script("qemu-fake", "[ \"$1\" = --version ] && { echo 'qemu-fake version 9.1.0'; exit 0; }\n"
                                               "exec \"$@\"\n");
    std::string musl_host = script("musl-host", "if [ \"$1\" = --about ]; then\n"
                                                "  printf 'c-library: musl\\nmachine: x86_64\\ncompiler: gcc 14.2.0\\n'; exit 0\n"
                                                "fi\n"
                                                "echo \"cancelexit-host: main reached $CANCELEXIT_START_MARK $1\" >&2\n");
    const auto file = dir / "report.json";
    json j = report_json({"-p", std::string("native=") + HOST, "-p", "musl=" + loader + " " + musl_host, "-p",
                          "emulated=" + emulator + " " + HOST, "-s", "return", "--json", file.string()},
                         0);
    std::map<std::string, json> by_name;
    for (const json &p : j["platforms"])
        by_name[p["name"]] = p;
    EXPECT_TRUE(std::regex_match(by_name["native"]["compiler"].get<std::string>(), std::regex("(gcc|clang) [0-9].*")))
        << by_name["native"];
    EXPECT_TRUE(by_name["native"]["emulator"].is_null());
    EXPECT_EQ(by_name["musl"]["c_library"], "musl 1.2.9");
    EXPECT_EQ(by_name["musl"]["compiler"], "gcc 14.2.0");
    EXPECT_EQ(by_name["emulated"]["emulator"], "qemu-fake version 9.1.0");
    json merged = report_json({"merge", file.string()}, 0);
    EXPECT_EQ(merged["platforms"], j["platforms"]);

    // The emulator of any wrapper: under env, by a path, renamed (a
    // program asked --version itself), or as a platforms file says; not
    // known only where it cannot be asked (a script, which may take
    // --version for anything).
    std::filesystem::copy_file("/usr/bin/env", dir / "my-emulator");
    std::string coreutils = run_child({"/usr/bin/env", "--version"}, 10s).out;
    coreutils = coreutils.substr(0, coreutils.find('\n'));
    std::string plain = script("plain-wrapper", "exec \"$@\"\n");
    std::ofstream(dir / "mine.toml") << "[[platform]]\nname = \"given\"\nhost = \"" HOST "\"\nwrapper = [\"" + plain +
                                            "\"]\nemulator_version = [\"sh\", \"-c\", \"echo 'drawn' && echo my-emu 1.2.3\"]\n"
                                            // Each line tagged with the program's name, as box64's.
                                            "[[platform]]\nname = \"tagged\"\nhost = \"" HOST "\"\nwrapper = [\"" + plain +
                                            "\"]\nemulator_version = [\"echo\", \"[EMU64] Emu64 v0.3.4 built on Apr 24\"]\n";
    struct emulator_case {
        std::string platform, command;
        json emulator;
    };
    const emulator_case table[] = {
        {"under-env", "env -u NO_SUCH QEMU_LD_PREFIX=/ " + emulator + " " + HOST, "qemu-fake version 9.1.0"},
        {"renamed", (dir / "my-emulator").string() + " " + HOST, coreutils},
        {"script", plain + " " + HOST, nullptr},
        {"env-alone", std::string("env A=b ") + HOST, nullptr},
    };
    std::vector<std::string> args{"--platforms", (dir / "mine.toml").string(), "-s", "return", "--json", file.string()};
    for (const emulator_case &c : table)
        args.insert(args.end(), {"-p", c.platform + "=" + c.command});
    json wrapped = report_json(args, 0);
    for (const json &p : wrapped["platforms"])
        by_name[p["name"]] = p;
    for (const emulator_case &c : table)
        EXPECT_EQ(by_name[c.platform]["emulator"], c.emulator) << c.command;
    EXPECT_EQ(by_name["given"]["emulator"], "my-emu 1.2.3");
    EXPECT_EQ(by_name["tagged"]["emulator"], "Emu64 v0.3.4 built on Apr 24");
}

// Reports from many machines make one: a platform name two machines used is
// qualified by each machine, the verdicts and the exit status are as if one
// report had run them all.
TEST_F(report_test, merge_makes_one_report_of_many) {
    const auto a = dir / "a.json", b = dir / "b.json", elsewhere = dir / "elsewhere.json";
    ASSERT_EQ(report({"-p", fake("pass"), "-s", "return,exit", "--json", a.string()}).status, 0);
    ASSERT_EQ(report({"-p", fake("status"), "-s", "return", "--json", b.string()}).status, 1);
    json moved;
    {
        std::ifstream in(a);
        moved = json::parse(in);
    }
    moved["platforms"][0]["host"]["name"] = "a-board";
    std::ofstream(elsewhere) << moved.dump();

    child_result text = report({"merge", a.string(), elsewhere.string()});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("fake@a-board"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\n4 pass, 0 fail"), std::string::npos) << text.out;

    json merged = report_json({"merge", a.string(), b.string()}, 1);
    EXPECT_EQ(merged["results"].size(), 3u);
    EXPECT_EQ(merged["summary"]["fail"], 1);
    EXPECT_EQ(merged["platforms"].size(), 1u) << "the same platform of the same machine is one";
    child_result junit = report({"merge", a.string(), b.string(), "-f", "junit"});
    EXPECT_EQ(junit.status, 1);
    EXPECT_NE(junit.out.find("<failure"), std::string::npos) << junit.out;
    // -q: the table and the summary alone, as a run's -q gives them.
    child_result quiet = report({"merge", "-q", a.string(), b.string()});
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.out.rfind("scenario  fake\nreturn    ", 0), 0u) << quiet.out;
    EXPECT_EQ(quiet.out.find("fail: fake"), std::string::npos) << quiet.out;
    EXPECT_NE(quiet.out.find("\n2 pass, 1 fail, 0 hang, 0 crash, 0 skip, 0 error\n"), std::string::npos) << quiet.out;
    EXPECT_NE(report({"merge", a.string(), b.string()}).out.find("fail: fake"), std::string::npos);
}

// A merge of more machines than the report may open files, in every
// format: a format keeps no file a platform.
TEST_F(report_test, a_merge_of_more_machines_than_descriptors_is_whole) {
    const auto file = dir / "here.json";
    ASSERT_EQ(report({"-p", fake("pass"), "-s", "return,exit", "--json", file.string()}).status, 0);
    json here;
    {
        std::ifstream in(file);
        here = json::parse(in);
    }
    const int machines = 100;
    std::string reports;
    for (int i = 0; i < machines; ++i) {
        json r = here;
        r["platforms"][0]["host"]["name"] = "machine-" + std::to_string(i);
        r["platforms"][0]["host"]["id"] = std::to_string(i);
        const auto each = dir / ("machine-" + std::to_string(i) + ".json");
        std::ofstream(each) << r.dump();
        reports += " " + each.string();
    }
    struct format_case {
        std::string format, each;  // what each machine's platform is in the output
    };
    const format_case table[] = {
        {"json", "\"name\":\"fake@machine-"}, {"text", "fake@machine-"}, {"tap", "fake@machine-"},
        {"junit", "<testsuite name=\"fake@machine-"}};
    for (const format_case &c : table) {
        child_result r = run_child({"bash", "-c", "ulimit -n 32; exec " + std::string(REPORT) + " merge -f " + c.format + reports}, 60s);
        EXPECT_EQ(r.status, 0) << c.format << ": " << r.err;
        std::set<std::string> seen;
        for (size_t at = 0; (at = r.out.find(c.each, at)) != std::string::npos; at += c.each.size())
            seen.insert(r.out.substr(at + c.each.size(), r.out.find_first_not_of("0123456789", at + c.each.size()) - at - c.each.size()));
        EXPECT_EQ(seen.size(), size_t(machines)) << c.format;
    }
}

// Two machines that share a host name (CI runners often do) stay two
// columns, told apart by the machine's id, which the report records as
// systemd gives it to a program: hashed, never the machine's own.
TEST_F(report_test, machines_that_share_a_host_name_stay_apart_when_merged) {
    const auto file = dir / "here.json";
    ASSERT_EQ(report({"-p", fake("pass"), "-s", "return", "--json", file.string()}).status, 0);
    json here;
    {
        std::ifstream in(file);
        here = json::parse(in);
    }
    // Where systemd is installed (a build chroot may have none).
    child_result systemd = run_child({"sh", "-c",
                                      "command -v systemd-id128 >/dev/null && exec systemd-id128 machine-id "
                                      "--app-specific=553bb82d44bf476891c7d16ede8d92f5"},
                                     10s);
    if (systemd.status == 0 && !systemd.out.empty()) {
        EXPECT_EQ(here["platforms"][0]["host"]["id"], systemd.out.substr(0, systemd.out.size() - 1));
    }
    struct machine {
        std::string host, id;
    };
    const machine table[] = {{"runner", "aaaaaaaa1111222233334444aaaaaaaa"},
                             {"runner", "bbbbbbbb1111222233334444bbbbbbbb"},
                             {"runner", "aaaaaaaa1111222233334444aaaaaaaa"},
                             {"other", "cccccccc1111222233334444cccccccc"}};
    std::vector<std::string> args{"merge"};
    for (size_t i = 0; i < std::size(table); ++i) {
        json r = here;
        r["platforms"][0]["host"]["name"] = table[i].host;
        r["platforms"][0]["host"]["id"] = table[i].id;
        r["results"][0]["seconds"] = 0.5 + static_cast<double>(i);  // each a report of its own
        const auto each = dir / ("machine-" + std::to_string(i) + ".json");
        std::ofstream(each) << r.dump();
        args.push_back(each.string());
    }
    json merged = report_json(args, 0);
    std::map<std::string, int> results_of;
    for (const json &p : merged["platforms"])
        results_of[p["name"]] = 0;
    for (const json &r : merged["results"])
        ++results_of[r["platform"]];
    EXPECT_EQ(results_of, (std::map<std::string, int>{{"fake@runner#aaaaaaaa", 2}, {"fake@runner#bbbbbbbb", 1}, {"fake@other", 1}}))
        << merged["platforms"].dump();
}

// Merged in another folder, each finding reproduces its run as it ran: in
// the folder the report ran in, by the host's -dl twin for the scenarios
// that load the module. A report that did not record how its runs ran
// gives no reproduce line rather than a wrong one.
TEST_F(report_test, a_merged_report_reproduces_each_run_as_it_ran) {
    const auto ran_in = dir / "ran-in", merged_in = dir / "merged-in", file = ran_in / "report.json";
    std::filesystem::create_directories(ran_in / "bin");
    std::filesystem::create_directories(merged_in);
    for (const std::string name : {"host", "host-dl"}) {
        std::ofstream(ran_in / "bin" / name) << "#!/bin/sh\necho \"" CANCELEXIT_STARTED "$CANCELEXIT_START_MARK $1\" >&2\necho '" << name
                                            << " failed' >&2\nexit 7\n";
        std::filesystem::permissions(ran_in / "bin" / name, std::filesystem::perms::owner_all);
    }
    auto in = [](const std::filesystem::path &folder, const std::vector<std::string> &args) {
        std::vector<std::string> command{"sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", folder.string(), REPORT};
        command.insert(command.end(), args.begin(), args.end());
        return run_child(command, 60s);
    };
    ASSERT_EQ(in(ran_in, {"-p", "p=bin/host", "-s", "return,unload", "--json", file.string()}).status, 1);
    auto lines_of = [](const json &report) {
        std::set<std::string> lines;
        for (const json &f : report["findings"])
            lines.insert(f["reproduce"].is_null() ? "(none)" : f["reproduce"].get<std::string>());
        return lines;
    };
    const std::set<std::string> as_ran = {"cd " + ran_in.string() + " && bin/host return </dev/null",
                                          "cd " + ran_in.string() + " && bin/host-dl unload </dev/null"};
    json original;
    {
        std::ifstream read(file);
        original = json::parse(read);
    }
    EXPECT_EQ(lines_of(original), as_ran);
    child_result merged = in(merged_in, {"merge", "-f", "json", file.string()});
    ASSERT_EQ(merged.status, 1) << merged.err;
    EXPECT_EQ(lines_of(json::parse(merged.out)), as_ran);
    child_result text = in(merged_in, {"merge", file.string()});
    EXPECT_NE(text.out.find("  reproduce: cd " + ran_in.string() + " && bin/host-dl unload </dev/null\n"), std::string::npos)
        << text.out;

    json older = original;
    for (json &p : older["platforms"]) {
        p.erase("directory");
        p.erase("loaded_command");
    }
    const auto old_file = dir / "older.json";
    std::ofstream(old_file) << older.dump();
    child_result old_merged = in(merged_in, {"merge", "-f", "json", old_file.string()});
    EXPECT_EQ(lines_of(json::parse(old_merged.out)), std::set<std::string>{"(none)"});
}

TEST_F(report_test, merge_refuses_what_is_not_a_report_in_one_line) {
    const auto good = dir / "good.json";
    ASSERT_EQ(report({"-p", fake("pass"), "-s", "return", "--json", good.string()}).status, 0);
    json newer;
    {
        std::ifstream in(good);
        newer = json::parse(in);
    }
    newer["cancelexit"]["report_format"] = 99;
    struct bad_file {
        std::string name, content, message;
    };
    const bad_file table[] = {
        {"empty.json", "", "empty"},
        {"broken.json", "{\"results\": [", "not JSON"},
        {"other.json", "{\"results\": []}", "not a cancelexit report (it has no \"cancelexit\" object with its format)"},
        {"newer.json", newer.dump(), "report format 99, but this cancelexit reads format 1"},
    };
    for (const bad_file &c : table) {
        std::ofstream(dir / c.name) << c.content;
        child_result r = report({"merge", good.string(), (dir / c.name).string()});
        EXPECT_EQ(r.status, 2) << c.name;
        EXPECT_EQ(r.out, "") << c.name << ": nothing may be half-printed";
        EXPECT_EQ(r.err, "cancelexit: " + (dir / c.name).string() + ": " + c.message + "\n") << r.err;
    }
    child_result none = report({"merge"});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err, "cancelexit: merge takes the JSON reports to merge (e.g. cancelexit merge a.json b.json)\n");
}

// Many platforms make the platforms the rows, so that the table stays narrow.
TEST_F(report_test, platforms_are_rows_when_they_outnumber_the_scenarios) {
    child_result r = report({"-p", "a=" FAKE_HOST " pass", "-p", "b=" FAKE_HOST " pass", "-p", "c=" FAKE_HOST " pass",
                             "-s", "return,exit"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("platform  return  exit\na         pass    pass\nb         pass    pass\n", 0), 0u) << r.out;
}

namespace {

// A cgroup of its own for a test, with a CPU quota, under the cgroup of
// this process; gone with it. Empty `dir` when none can be made here.
struct cgroup_with_quota {
    std::string dir, join;  // join: the file a process id is written to, to join it

    explicit cgroup_with_quota(double cores) {
        std::ifstream mounts("/proc/self/mountinfo");
        std::string own = read_whole("/proc/self/cgroup");
        for (std::string line; std::getline(mounts, line);) {
            std::istringstream fields(line);
            std::string id, parent, device, root, point, word, type, source, super;
            fields >> id >> parent >> device >> root >> point;
            while (fields >> word && word != "-") {
            }
            fields >> type >> source >> super;
            bool v1 = type == "cgroup" && ("," + super + ",").find(",cpu,") != std::string::npos;
            if ((!v1 && type != "cgroup2") || root != "/")
                continue;
            // This process's cgroup in that hierarchy: "N:cpu,...:/PATH" or "0::/PATH".
            std::istringstream lines(own);
            std::string path;
            for (std::string l; std::getline(lines, l);) {
                std::string controllers = l.substr(l.find(':') + 1);
                controllers = controllers.substr(0, controllers.find(':'));
                if (v1 ? ("," + controllers + ",").find(",cpu,") != std::string::npos : l.rfind("0::", 0) == 0)
                    path = l.substr(l.find(':', l.find(':') + 1) + 1);
            }
            std::string made = point + (path == "/" ? "" : path) + "/cancelexit-test-" + std::to_string(getpid());
            if (mkdir(made.c_str(), 0755) != 0)
                continue;
            const std::string quota = std::to_string(static_cast<long>(cores * 100000));
            bool set = v1 ? std::ofstream(made + "/cpu.cfs_period_us") << "100000" << std::flush &&
                                std::ofstream(made + "/cpu.cfs_quota_us") << quota << std::flush
                          : bool(std::ofstream(made + "/cpu.max") << quota + " 100000" << std::flush);
            if (!set) {
                rmdir(made.c_str());
                continue;
            }
            dir = made;
            join = made + "/cgroup.procs";
            return;
        }
    }
    ~cgroup_with_quota() {
        if (!dir.empty())
            rmdir(dir.c_str());
    }
};

}  // namespace

// The cores the report may use, its default jobs twice that: the CPUs of its
// affinity mask, within its cgroup's CPU quota.
TEST(report, the_cores_it_may_use_are_its_affinity_within_its_cgroups_quota) {
    if (run_child({"taskset", "-c", "0", "true"}, 10s).status != 0)
        GTEST_SKIP() << "taskset cannot pin here";
    cgroup_with_quota quota(1.5);
    struct cores_case {
        std::string shell, cores;  // REPORT stands for the report, JOIN for the cgroup's file
        bool in_cgroup;
    };
    const cores_case table[] = {
        {"exec taskset -c 0 REPORT --cores", "1", false},
        {"exec taskset -c 0,1 REPORT --cores", "2", false},
        {"echo $$ > JOIN && exec taskset -c 0-2 REPORT --cores", "1.5", true},
        {"echo $$ > JOIN && exec taskset -c 0 REPORT --cores", "1", true},
    };
    for (const cores_case &c : table) {
        if (c.in_cgroup && quota.dir.empty()) {
            std::cerr << "skipped (no cgroup with a CPU quota can be made here): " << c.shell << "\n";
            continue;
        }
        std::string command = std::regex_replace(std::regex_replace(c.shell, std::regex("REPORT"), REPORT),
                                                 std::regex("JOIN"), quota.join);
        child_result r = run_child({"sh", "-c", command}, 10s);
        EXPECT_EQ(r.status, 0) << c.shell << ": " << r.err;
        EXPECT_EQ(r.out, c.cores + "\n") << c.shell;
    }
}

// -j sets the runs at once in cores' worth, each run still counted as its
// platform's cpu share: at -j 1, two runs of a platform at half a core.
TEST_F(report_test, jobs_count_each_run_as_its_platforms_share_of_a_core) {
    const auto host = dir / "host";
    std::ofstream(host) << "#!/bin/sh\necho \"cancelexit-host: main reached $CANCELEXIT_START_MARK $1\" >&2\n"
                        << "mkdir '" << dir.string() << "/at-once.'$$\n"
                        << "ls -d '" << dir.string() << "'/at-once.* | wc -l >> '" << dir.string() << "/seen'\n"
                        << "sleep 1\nrmdir '" << dir.string() << "/at-once.'$$\n";
    std::filesystem::permissions(host, std::filesystem::perms::owner_all);
    std::ofstream(dir / "platforms.toml") << "[[platform]]\nname = \"half\"\nhost = \"" << host.string()
                                          << "\"\ncpu = 0.5\n";
    for (const auto &[jobs, at_once] : {std::pair{"1", 2}, std::pair{"2", 4}}) {
        std::filesystem::remove(dir / "seen");
        child_result r = report({"--platforms", (dir / "platforms.toml").string(), "-s", "return", "-r",
                                 std::to_string(2 * at_once), "-j", jobs});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::ifstream seen(dir / "seen");
        int most = 0;
        for (int n; seen >> n;)
            most = std::max(most, n);
        EXPECT_EQ(most, at_once) << "-j " << jobs;
    }
}

// Under a small limit of processes and threads (which root does not have),
// the report runs fewer at once rather than let the hosts fail to make
// their workers, and says when the limit leaves it no room at all.
TEST(report, a_small_process_limit_is_the_reports_own_not_the_platforms) {
    if (geteuid() != 0 || run_child({"setpriv", "--version"}, 10s).status != 0)
        GTEST_SKIP() << "needs root, to run the report as another user, and setpriv";
    const std::string uid = test::unused_uid();
    const std::string as_uid = "setpriv --reuid=" + uid + " --regid=" + uid + " --clear-groups ";
    auto as_nobody = [&](int limit) {
        return std::vector<std::string>{"bash", "-c",
                                        "ulimit -u " + std::to_string(limit) + " && exec " + as_uid + REPORT +
                                            " -s return,exit-thread,call-thread,unload,forked -r 5"};
    };
    if (run_child({"bash", "-c", "exec " + as_uid + REPORT + " --version"}, 10s).status != 0)
        GTEST_SKIP() << "the build cannot be run by another user here";
    child_result enough = run_child(as_nobody(8), 60s);
    EXPECT_EQ(enough.status, 0) << enough.out << enough.err;
    child_result none = run_child(as_nobody(2), 60s);
    EXPECT_EQ(none.status, 2) << none.out;
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err.rfind("cancelexit: the report reached its own limit, not the platform's: the limit of 2 ", 0),
              0u)
        << none.err;
}


// The processes of the machine are counted against the process limit only
// when the limit might be reached: above every thread of the machine, the
// report reads no process's status (that took 0.2 s beside 3,000 idle
// processes); under a limit the machine's threads exceed, it counts them.
TEST_F(report_test, only_a_process_limit_it_might_reach_makes_it_count_the_processes) {
    if (geteuid() != 0 || run_child({"setpriv", "--version"}, 10s).status != 0 ||
        run_child({"strace", "-V"}, 10s).status != 0)
        GTEST_SKIP() << "needs root, to run the report as another user, setpriv and strace";
    const std::string uid = test::unused_uid();
    const std::string as_uid = "setpriv --reuid=" + uid + " --regid=" + uid + " --clear-groups ";
    if (run_child({"bash", "-c", "exec " + as_uid + REPORT + " --version"}, 10s).status != 0)
        GTEST_SKIP() << "the build cannot be run by another user here";
    rlimit most{};
    getrlimit(RLIMIT_NPROC, &most);
    std::istringstream load(read_whole("/proc/loadavg"));
    std::string a, b, c, entities;
    load >> a >> b >> c >> entities;
    if (most.rlim_max != RLIM_INFINITY && most.rlim_max < 2 * std::stoull(entities.substr(entities.find('/') + 1)))
        GTEST_SKIP() << "the hard process limit here is not above the machine's threads";
    struct limit_case {
        std::string limit;  // as ulimit -u takes it
        bool counted;
    };
    const limit_case table[] = {{"$(ulimit -Hu)", false}, {"100", true}};
    for (const limit_case &c : table) {
        const std::string trace = (dir / ("trace-" + std::to_string(c.counted))).string();
        child_result r = run_child({"bash", "-c",
                                    "ulimit -u " + c.limit + " && exec strace -f -qq -e trace=openat -o " + trace + " " +
                                        as_uid + REPORT + " -s return -r 1"},
                                   60s);
        EXPECT_EQ(r.status, 0) << c.limit << ": " << r.out << r.err;
        // "PID openat(AT_FDCWD, "/proc/OTHER/status", ...": another process's status read
        std::istringstream calls(read_whole(trace));
        const std::regex read_status("^([0-9]+) +openat\\([^,]*, \"/proc/([0-9]+)/status\"");
        bool counted = false;
        std::smatch m;
        for (std::string line; std::getline(calls, line);)
            counted = counted || (std::regex_search(line, m, read_status) && m[1] != m[2]);
        EXPECT_EQ(counted, c.counted) << "ulimit -u " << c.limit;
    }
}

// A descendant that hops from process to process (setsid, a double fork, a
// re-exec without the run's mark, then fork-and-exit in a loop) holds the
// report neither at its end nor when it is stopped, and is not left
// running.
TEST_F(report_test, a_hopping_escapee_neither_holds_the_report_nor_outlives_it) {
    struct hop_case {
        std::string behaviour;
        int stop;  // the signal sent once the hopping started, or 0
    };
    const hop_case table[] = {{"hop", 0}, {"hop-setsid", 0}, {"hop-and-hang", SIGINT}, {"hop-and-hang", SIGTERM}};
    for (const hop_case &c : table) {
        left_behind reaper;
        std::filesystem::remove(dir / "pid");
        const std::string tag = "cancelexit-hop-" + std::to_string(getpid());
        const auto start = std::chrono::steady_clock::now();
        background_report r(dir, {"-p", std::string("hopper=") + FAKE_STUCK + " " + c.behaviour + " " + tag, "-s",
                                  "return", "-t", c.stop ? "60" : "2"});
        int status;
        if (c.stop) {
            ASSERT_NE(pid_in(dir / "pid"), 0) << c.behaviour;
            const auto stopped_at = std::chrono::steady_clock::now();
            kill(r.pid, c.stop);
            status = wait_for(r.pid, scaled(5));
            EXPECT_LT(seconds_since(stopped_at), 2 * time_factor()) << c.behaviour << ": a stop must end it at once";
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + c.stop) << c.behaviour << ": " << status;
        } else {
            status = wait_for(r.pid, scaled(20));
            EXPECT_LT(seconds_since(start), 2 + 3 * time_factor()) << c.behaviour << ": held past its limit";
            EXPECT_NE(status, -1) << c.behaviour;
        }
        EXPECT_EQ(reaper.now(), std::vector<pid_t>{}) << c.behaviour << ": left running";
    }
}

// A job-control stop of the report (^Z, or SIGTSTP to the process a shell
// started) stops the whole report, its continuing continues it, and the
// report then ends as it would have.
TEST_F(report_test, a_job_control_stop_stops_the_report_and_continuing_continues_it) {
    const auto host = dir / "host";
    std::ofstream(host) << "#!/bin/sh\necho \"cancelexit-host: main reached $CANCELEXIT_START_MARK $1\" >&2\n"
                        << "echo $$ > '" << (dir / "pid").string() << "'\nsleep 1\n";
    std::filesystem::permissions(host, std::filesystem::perms::owner_all);
    background_report r(dir, {"-p", "sleepy=" + host.string(), "-s", "return", "-t", "60"}, true);
    ASSERT_NE(pid_in(dir / "pid"), 0) << "the run did not start";
    auto state = [](pid_t pid) {
        const std::string text = test::proc_file("/proc/" + std::to_string(pid) + "/stat");
        size_t paren = text.rfind(')');
        return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
    };
    // The report is the one below the keeper below the started process.
    pid_t keeper = children_of_process(r.pid).at(0), report = children_of_process(keeper).at(0);
    auto becomes = [&](pid_t pid, bool stopped) {
        for (auto until = std::chrono::steady_clock::now() + scaled(5); std::chrono::steady_clock::now() < until;
             usleep(5000))
            if ((state(pid) == 'T') == stopped)
                return true;
        return false;
    };
    kill(r.pid, SIGTSTP);
    EXPECT_TRUE(becomes(r.pid, true)) << "the started process did not stop";
    EXPECT_TRUE(becomes(report, true)) << "the report did not stop";
    usleep(300000);
    EXPECT_EQ(state(report), 'T') << "the report was continued while its job stayed stopped";
    kill(r.pid, SIGCONT);
    EXPECT_TRUE(becomes(report, false)) << "the report was not continued";
    int status = r.wait(std::chrono::seconds(30));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << r.read(r.err);
}

// Killed outright, the report can clean nothing up: its runs die with it,
// and the temporary it left beside --json goes at the next report's start,
// while a file of the same shape that is not one of its own stays.
TEST_F(report_test, a_killed_report_takes_its_runs_along_and_its_temporary_goes_next_time) {
    const auto file = dir / "report.json", someone_elses = dir / "report.json.cancelexit-notes";
    std::ofstream(someone_elses) << "kept\n";
    background_report r(dir, {"-p", std::string("stuck=") + FAKE_STUCK + " pause", "-s", "return", "-t", "60",
                              "--json", file.string()});
    pid_t host = 0;
    for (auto until = std::chrono::steady_clock::now() + scaled(30); !host && std::chrono::steady_clock::now() < until;
         usleep(5000))
        for (pid_t child : descendants_of_process(r.pid))
            if (test::proc_file("/proc/" + std::to_string(child) + "/cmdline").find(std::string("pause\0return", 12)) !=
                std::string::npos)  // the run, not the platform asked who it is
                host = child;
    ASSERT_NE(host, 0) << "the report did not start its run";
    kill(r.pid, SIGKILL);
    wait_for(r.pid, scaled(10));
    bool gone = false;
    for (auto until = std::chrono::steady_clock::now() + scaled(10); !gone && std::chrono::steady_clock::now() < until;
         usleep(5000))
        gone = !running(host);
    EXPECT_TRUE(gone) << "the run " << host << " outlived the report";
    kill(host, SIGKILL);

    auto temporaries = [&] {
        size_t n = 0;
        for (const auto &entry : std::filesystem::directory_iterator(dir))
            n += entry.path().filename().string().rfind("report.json.cancelexit-", 0) == 0;
        return n;
    };
    EXPECT_EQ(temporaries(), 2u) << "the killed report's temporary and the other file";
    // The processes below the one started (the report that holds the
    // lock among them) see it gone and end a moment after it; a report
    // started in that moment rightly leaves the temporary to the next.
    auto unheld = [&] {
        for (const auto &entry : std::filesystem::directory_iterator(dir))
            if (const std::string name = entry.path().filename().string();
                name.rfind("report.json.cancelexit-", 0) == 0 && entry.path() != someone_elses) {
                int fd = open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
                bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
                if (fd >= 0)
                    close(fd);
                return free;
            }
        return true;
    };
    bool free = false;
    for (auto until = std::chrono::steady_clock::now() + scaled(10); !free && std::chrono::steady_clock::now() < until;
         usleep(5000))
        free = unheld();
    EXPECT_TRUE(free) << "the killed report's temporary stayed locked";
    EXPECT_EQ(report({"-p", fake("pass"), "-s", "return", "--json", file.string()}).status, 0);
    EXPECT_EQ(temporaries(), 1u);
    EXPECT_TRUE(std::filesystem::exists(someone_elses));
}

// Only the report's own descendants are looked at: a process carrying what
// looks like one of its run marks, started by someone else, is neither
// listed in a hang's diagnosis nor attached to.
TEST_F(report_test, a_foreign_process_carrying_a_run_mark_is_never_touched) {
    const auto json_file = dir / "report.json";
    background_report r(dir, {"-p", std::string("stuck=") + FAKE_STUCK + " pause", "-s", "return", "-t", "2",
                              "--json", json_file.string()});
    // Every mark a report with this process id would have given its first runs.
    std::vector<std::string> marks;
    for (int run = 1; run <= 8; ++run)
        marks.push_back("CANCELEXIT_RUN=" + std::to_string(r.pid) + "." + std::to_string(run));
    pid_t foreign = fork();
    if (foreign == 0) {
        std::vector<char *> env;
        for (std::string &m : marks)
            env.push_back(m.data());
        env.push_back(nullptr);
        char sleep[] = "sleep", seconds[] = "60";
        char *argv[] = {sleep, seconds, nullptr};
        execve("/bin/sleep", argv, env.data());
        _exit(127);
    }
    int status = wait_for(r.pid, scaled(30));
    kill(foreign, SIGKILL);
    waitpid(foreign, nullptr, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    std::ifstream in(json_file);
    json j = json::parse(in);
    for (const json &t : j["results"][0]["diagnosis"]["threads"])
        EXPECT_NE(t["pid"], foreign) << "the foreign process was taken for part of the run";
    EXPECT_FALSE(j["results"][0]["diagnosis"]["threads"].empty());
}

// The report's own shortages stay its own: hosts get the descriptors and
// the limit it was started with, never what it opened or raised itself,
// and running out of memory is said as the report's limit, with nothing
// left running.
TEST(report, the_reports_own_shortages_are_not_passed_to_the_hosts) {
    struct limit_case {
        std::string shell;  // REPORT stands for the report
        std::vector<int> statuses;
        std::string message;  // the one line on stderr when the status is 2
    };
    const limit_case table[] = {
        {"ulimit -n 8; exec REPORT -s twice,return,unload,no-descriptor", {0}, ""},
        {"ulimit -Sn 8; exec REPORT -s twice,return,unload,no-descriptor", {0}, ""},
        {"ulimit -v 200000; exec REPORT -r 3", {0, 2}, "cancelexit: the report reached its own limit, not the platform's"},
        {"ulimit -v 400000; exec REPORT -r 3", {0, 2}, "cancelexit: the report reached its own limit, not the platform's"},
    };
    for (const limit_case &c : table) {
        left_behind reaper;
        std::string command = c.shell;
        command.replace(command.find("REPORT"), 6, REPORT);
        child_result r = run_child({"bash", "-c", command}, 60s);
        EXPECT_TRUE(r.how == ending::exited &&
                    std::find(c.statuses.begin(), c.statuses.end(), r.status) != c.statuses.end())
            << c.shell << ": status " << r.status << ", signal " << r.signal << "\n" << r.out << r.err;
        if (r.status == 2) {
            EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << c.shell << ": " << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.shell << ": " << r.err;
        }
        EXPECT_EQ(reaper.now(), std::vector<pid_t>{}) << c.shell << ": left running";
    }
    // Descriptors the report was started with, or opened (the other runs'
    // pipes and pidfds among them), are not the host's.
    child_result fds = run_child(
        {"bash", "-c", std::string("exec 7</dev/null 9</dev/null; exec ") + REPORT +
                           " -p 'fds=/bin/ls /proc/self/fd' -s return -r 60 -j 16 -f json"},
        60s);
    json j = json::parse(fds.out);
    ASSERT_EQ(j["results"].size(), 60u);
    for (const json &result : j["results"])
        EXPECT_EQ(result["stdout"], "/proc/self/fd:\n0\n1\n2\n3\n") << "(3 is ls's own)";
}

// A run's child that cannot take a descriptor table of its own (a kernel
// without close_range, a seccomp filter refusing it and unshare, as strace
// makes them here) is started again with a copy of the whole table, and so
// is every child after it: the runs run as they would without sharing.
TEST(report, children_that_cannot_take_a_table_of_their_own_are_started_with_a_copy) {
    if (run_child({"strace", "-V"}, 10s).status != 0)
        GTEST_SKIP() << "strace is not installed";
    for (const char *refusal : {"EPERM", "ENOSYS"}) {
        const std::string inject = std::string("error=") + refusal;
        child_result r = run_child({"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=close_range,unshare", "-e",
                                    "inject=close_range:" + inject, "-e", "inject=unshare:" + inject, REPORT, "-s",
                                    "return,exit", "-r", "20", "-j", "8", "-f", "json"},
                                   60s);
        ASSERT_EQ(r.status, 0) << refusal << ": " << r.out << r.err;
        json j = json::parse(r.out);
        EXPECT_EQ(j["summary"]["pass"], 40) << refusal << ": " << r.out;
    }
}

// A hung run of many processes gets one deadline for its whole diagnosis:
// what gdb did not come to by then is said as such.
TEST(report, the_backtraces_of_a_run_have_one_deadline) {
    if (run_child({"gdb", "--version"}, 10s).status != 0)
        GTEST_SKIP() << "gdb is not installed";
    const auto start = std::chrono::steady_clock::now();
    json j = report_json({"-p", std::string("many=") + FAKE_STUCK + " many 200", "-s", "return", "-t", "1",
                          "--backtrace"},
                         1);
    EXPECT_LT(seconds_since(start), 1 + 10 + 5 * time_factor()) << "the diagnosis took longer than its 10 s";
    const json &d = j["results"][0]["diagnosis"];
    std::string said = d.value("backtrace", "");
    size_t processes = 0;
    for (size_t at = 0; (at = said.find("\nprocess ", at)) != std::string::npos; ++at)
        ++processes;
    EXPECT_EQ(processes + (said.rfind("process ", 0) == 0), 200u) << d.dump().substr(0, 2000);
}
