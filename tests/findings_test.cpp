// What the report makes of runs that did not pass: the checker's headline,
// runs that failed alike shown once, the command that reproduces them,
// known findings told from new ones, and how often a flaky cell failed.

#include "judging/headline.h"
#include "judging/rate.h"
#include "model/scenario.h"
#include "running/child.h"
#include "support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

using namespace cancelexit;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Checks what a report says of runs that did not pass, from the text functions up to the whole
// program. The first tests call headline_of, normalised and wilson directly; most others start the
// report program through report() with a fake or real host and compare its exit status, output and
// error text. Many write a run's JSON and feed it back to merge or known, so the run has to come
// first. Tests that need files take findings_with_files, whose folder is also handed to the child
// processes through the environment. The last part builds and runs a reproducer for each scenario
// and compares its verdict with the report's.
struct headline_case {
    // err is the whole stderr given to headline_of and headline the exact line expected back;
    // checker only labels a failed row.
    const char *checker, *err, *headline;
};

// From the matrix's real runs, cut to the lines that matter.
const headline_case headlines[] = {
    {"clang ASan", "=================================================================\n"
                   "==8905==ERROR: AddressSanitizer: stack-buffer-overflow on address 0x7fa9701fee10 at pc 0x563b6610527f\n"
                   "WRITE of size 24 at 0x7fa9701fee10 thread T-1\n"
                   "    #0 0x563b6610527e in __interceptor_sigaltstack (/b/cancelexit-host+0x8627e) (BuildId: 331b)\n"
                   "SUMMARY: AddressSanitizer: stack-buffer-overflow (/b/cancelexit-host+0x8627e) (BuildId: 331b) in "
                   "__interceptor_sigaltstack\n"
                   "Shadow byte legend (one shadow byte represents 8 application bytes):\n"
                   "  Right alloca redzone:     cb\n==8905==ABORTING\n",
     "SUMMARY: AddressSanitizer: stack-buffer-overflow in __interceptor_sigaltstack"},
    {"LeakSanitizer", "Tracer caught signal 11: addr=0x100000020 pc=0x55edbdac81ea sp=0x7f9de49fed40\n"
                      "==15539==LeakSanitizer has encountered a fatal error.\n"
                      "==15539==HINT: LeakSanitizer does not work under ptrace (strace, gdb, etc)\n",
     "Tracer caught signal 11: addr=0x100000020 pc=0x55edbdac81ea sp=0x7f9de49fed40"},
    {"UBSan", "host.c:12:9: runtime error: signed integer overflow: 2147483647 + 1 cannot be represented in type 'int'\n",
     "host.c:12:9: runtime error: signed integer overflow: 2147483647 + 1 cannot be represented in type 'int'"},
    {"TSan", "==================\nWARNING: ThreadSanitizer: data race (pid=4242)\n  Write of size 4 at 0x7b04 by thread T1:\n",
     "WARNING: ThreadSanitizer: data race (pid=4242)"},
    {"helgrind", "==15758== ---Thread-Announcement------------------------------------------\n==15758== \n"
                 "==15758== Thread #1 is the program's root thread\n==15758== \n"
                 "==15758== ----------------------------------------------------------------\n==15758== \n"
                 "==15758== Thread #1: Exiting thread still holds 1 lock\n"
                 "==15758==    at 0x493B409: _Exit (_exit.c:30)\n"
                 "==15758==    by 0x10AECB: (anonymous namespace)::run_unload() (host.cpp:412)\n",
     "Thread #1: Exiting thread still holds 1 lock"},
    {"memcheck", "==77== Invalid read of size 4\n==77==    at 0x1091A6: main (a.c:5)\n==77==  Address 0x0 is not stack'd\n",
     "Invalid read of size 4"},
    {"drd", "==9== Thread 2:\n==9== Conflicting store by thread 2 at 0x0010c0 size 4\n==9==    at 0x1091A6: tf (a.c:5)\n",
     "Conflicting store by thread 2 at 0x0010c0 size 4"},
    {"qemu-user", "qemu: uncaught target signal 11 (Segmentation fault) - core dumped\n",
     "qemu: uncaught target signal 11 (Segmentation fault) - core dumped"},
    {"glibc", "libgcc_s.so.1 must be installed for pthread_cancel to work\n",
     "libgcc_s.so.1 must be installed for pthread_cancel to work"},
    {"glibc abort", "a line before\nFatal glibc error: pthread_mutex_lock.c:94 (___pthread_mutex_lock): assertion failed\n",
     "Fatal glibc error: pthread_mutex_lock.c:94 (___pthread_mutex_lock): assertion failed"},
    {"none: head and tail", "first words\n\nsomething in between\nlast words\n", "first words ... last words"},
    {"none: one line", "cancelexit-host: dup: Bad file descriptor\n", "cancelexit-host: dup: Bad file descriptor"},
    {"none: no stderr", "", "the reason"},
};

// The second argument is the fallback, which the last row shows: with an empty stderr the headline
// is "the reason" itself. Where no checker's line is recognised, the first and last words are
// joined, as in "first words ... last words", and a single line stands alone without being
// doubled.
TEST(findings, the_headline_is_the_line_that_names_the_fault) {
    // The rows also fix what is passed over or cut. ASan's SUMMARY line wins over the ERROR line
    // before it and loses its path and build id in parentheses; valgrind's lines lose their ==77==
    // prefix, and "Thread 2:" or the root thread's announcement is not taken for the fault.
    for (const headline_case &c : headlines)
        EXPECT_EQ(headline_of(c.err, "the reason"), c.headline) << c.checker;
}

// Runs are grouped by this text, so leaving out too little splits runs that failed alike, and
// leaving out too much joins runs that failed differently. These cases hold both sides.
TEST(findings, addresses_and_ids_are_left_out_before_grouping) {
    EXPECT_EQ(normalised("Tracer caught signal 11: addr=0x100000020 pc=0x55edbdac81ea sp=0x7f9de49fed40"),
              "Tracer caught signal 11: addr=0x* pc=0x* sp=0x*");
    // The process id between the double equals signs becomes the word PID, and the text right
    // after it stays as it was.
    EXPECT_EQ(normalised("==15539==LeakSanitizer"), "==PID==LeakSanitizer");
    // Only a number that follows pid or tid is masked: 4711 and 99 become N, while the 1 of T1
    // stays.
    EXPECT_EQ(normalised("Thread T1 (tid=4711, running) of pid 99"), "Thread T1 (tid=N, running) of pid N");
    // An exit status is no id: were the 1 masked here, runs that ended with different statuses
    // would look alike.
    EXPECT_EQ(normalised("status 1, stdout \"\""), "status 1, stdout \"\"");
    // The edges: what is one, what is none, and each left out in turn
    // (addresses first, then the checkers' process ids, then the ids).
    const std::pair<std::string_view, std::string_view> edges[] = {
        {"0x", "0x"},
        {"0xg", "0xg"},
        {"0x0x12", "0x*x12"},
        {"a0xFFz", "a0x*z"},
        {"===12==", "===PID=="},
        {"==12", "==12"},
        {"==1====2==", "==PID====PID=="},
        {"==12==34==", "==PID==N=="},
        {"pid 12", "pid N"},
        {"tid:=: 7x", "tid:=: Nx"},
        {"mypid=3", "mypid=3"},
        {"_pid=3", "_pid=3"},
        {"Pid=3", "Pid=3"},
        {"pid=", "pid="},
        {"PID 0x1f", "PID Nx*"},
        {"(pid 5)tid=6", "(pid N)tid=N"},
        {"==9==pid=7 at 0xdeadBEEF", "==PID==pid=N at 0x*"},
    };
    // "PID 0x1f" shows the order at work: the address goes first and leaves "PID 0x*", then the id
    // step takes the 0 after PID and leaves "PID Nx*". In the same way "==12==34==" becomes
    // "==PID==34==" first, and the 34 then counts as an id after the new word PID. Another order
    // of steps would change these results and so the grouping.
    for (const auto &[line, left] : edges)
        EXPECT_EQ(normalised(line), left) << line;
}

// The arguments are how many runs gave the verdict and how many ran. The share is the plain
// quotient, 19/30 = 0.6333, while low and high are the 95% Wilson bounds, which do not lie evenly
// around it.
TEST(findings, a_wilson_interval_is_honest_for_few_runs) {
    rate r = wilson(19, 30);
    EXPECT_NEAR(r.share, 0.6333, 1e-4);
    EXPECT_NEAR(r.low, 0.4551, 1e-3);
    EXPECT_NEAR(r.high, 0.7813, 1e-3);
    // With no failure seen, the upper bound is z²/(n + z²): 3.84/303.84 = 0.0126 for 300 runs. The
    // same formula gives the 381 runs named further down, the first count that brings it below 1%.
    EXPECT_NEAR(wilson(0, 300).high, 0.0126, 1e-3);  // about 300 passing runs bound a rate near 1%
    // Compared exactly, not nearly: at none of n the low bound has to be 0 itself, and at n of n
    // the high bound 1, with no rounding rest and nothing outside 0 to 1.
    EXPECT_EQ(wilson(0, 300).low, 0);
    EXPECT_EQ(wilson(5, 5).high, 1);
}

using test::report;

using test::fake;

// Counts the places where part begins in text, moving on by one character after each match, so
// overlapping ones count too: "aa" is found twice in "aaa". Callers start part with a line end
// where only the beginning of a line should count.
size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Three scenarios of five runs make 15 failing runs, which have to fall into one group although
// their addresses, pids and expected outcomes differ.
TEST(findings, runs_that_failed_alike_are_shown_once_with_the_command_that_reproduces_them) {
    child_result r = report({"-p", fake("address"), "-s", "return,exit,never-called", "-r", "5"});
    EXPECT_EQ(r.status, 1) << r.err;
    // Every run gave another pid and address, and the scenarios expected
    // different outcomes: all failed alike.
    EXPECT_EQ(count_of(r.out, "\nfail: "), 1u) << r.out;
    // The text begins with a line end and runs over several lines, so it also fixes the order: the
    // platform's count, a blank line, the group's title, then the reason.
    EXPECT_NE(r.out.find("\nfake: 15 fail\n\nfail: fake, every scenario alike (15 of 15 runs)\n"
                         "  reason:   Tracer caught signal 11: addr=0x"),
              std::string::npos)
        << r.out;
    // return and exit expect the same, so they share the first, unnamed outcome; only
    // never-called, which expects another, is listed by name.
    EXPECT_NE(r.out.find("\n  expected: status 0, stdout \"\"; never-called: status 1, stdout \"cancel failed\\n\"\n"
                         "  got:      status 1, stdout \"\"\n"),
              std::string::npos)
        << r.out;
    // ASSERT rather than EXPECT, since the position is used for cutting just below and npos would
    // make substr throw.
    size_t at = r.out.find("  reproduce: ");
    ASSERT_NE(at, std::string::npos) << r.out;
    // The label "  reproduce: " is 13 characters long, counting its two leading spaces and the one
    // after the colon. What remains up to the line end is the bare command.
    std::string line = r.out.substr(at + 13, r.out.find('\n', at) - at - 13);
    // A group of several scenarios gives the command of its first one, here return. The cd comes
    // first so that relative paths in the command work from any folder, and stdin comes from
    // /dev/null.
    EXPECT_EQ(line, "cd " + std::filesystem::current_path().string() + " && " FAKE_HOST " address return </dev/null");
    // The line goes through sh as a user would paste it, so its quoting is tested as well as its
    // words; the same failure has to come back.
    child_result again = run_child({"sh", "-c", line}, 10s);
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("Tracer caught signal 11"), std::string::npos);

    // With -q the groups go and the counts stay: two scenarios of two runs are 4 failures in the
    // summary and no "fail:" block.
    child_result quiet = report({"-p", fake("address"), "-s", "return,exit", "-r", "2", "-q"});
    EXPECT_EQ(quiet.out.find("fail:"), std::string::npos) << quiet.out;
    EXPECT_NE(quiet.out.find("0 pass, 4 fail"), std::string::npos) << quiet.out;
    // With -v nothing is grouped: the same 2 x 2 runs give four blocks, each with its own stderr.
    child_result every = report({"-p", fake("address"), "-s", "return,exit", "-r", "2", "-v"});
    EXPECT_EQ(count_of(every.out, "\nfail: "), 4u) << every.out;
    EXPECT_EQ(count_of(every.out, "LeakSanitizer has encountered a fatal error.\n"), 4u) << every.out;
    // The stderr shown has to be the run's own text; the masked form serves for comparing runs and
    // must not leak into the output.
    EXPECT_EQ(count_of(every.out, "  stderr:   ==PID=="), 0u) << every.out;
}

// The reproduce line is pasted into a shell as shown: a wrapper's word with
// a double quote or a backslash in it is a shell word already, as the JSON
// and markdown give it, not a quoted string's contents.
TEST(findings, a_reproduce_line_with_quotes_and_backslashes_runs_as_shown) {
    // The -p value is itself a command line with a quoted word. Inside that word the # starts a
    // shell comment, so the backslash after it changes nothing in what runs and is there only to
    // be carried through the quoting unharmed.
    child_result r = report({"-p", "wrapped=sh -c 'exec \"$@\" # a\\b' sh " FAKE_HOST " address", "-s", "return"});
    EXPECT_EQ(r.status, 1) << r.err;
    size_t at = r.out.find("  reproduce: ");
    ASSERT_NE(at, std::string::npos) << r.out;
    std::string line = r.out.substr(at + 13, r.out.find('\n', at) - at - 13);
    // The spaces on both sides show that the word stands in the line as one shell word, with its
    // double quotes and its backslash neither doubled nor dropped.
    EXPECT_NE(line.find(" 'exec \"$@\" # a\\b' "), std::string::npos) << line;
    // Finding the text is not enough: running the line shows that sh takes it apart into the same
    // wrapper and host call.
    child_result again = run_child({"sh", "-c", line}, 10s);
    EXPECT_EQ(again.status, 1) << line << "\n" << again.err;
    EXPECT_NE(again.err.find("Tracer caught signal 11"), std::string::npos) << line << "\n" << again.err;
}

// Runs are grouped with addresses and ids left out, but a group shows its
// first run's own lines: an address is what a triager needs (0x0 says a
// null pointer), in every format.
TEST(findings, a_group_shows_its_first_runs_own_addresses_in_every_format) {
    // Each call starts a new report with new runs, so headlines from two formats cannot be
    // compared with each other, only with the runs of the same output.
    auto run = [](const char *format) {
        return report({"-p", fake("address"), "-s", "return,exit", "-r", "3", "-f", format});
    };
    json j = json::parse(run("json").out);
    ASSERT_EQ(j["findings"].size(), 1u) << j["findings"];
    // A set drops duplicates, so six entries from 2 scenarios x 3 runs prove that the headlines
    // really differ. Without that, the check of the group's headline below would show little.
    std::set<std::string> own;
    for (const json &r : j["results"])
        own.insert(r["headline"].get<std::string>());
    EXPECT_EQ(own.size(), 6u) << "each run its own pid";
    // The group's headline must be the text of one of the runs letter for letter; a masked one
    // would not be in the set.
    EXPECT_TRUE(own.count(j["findings"][0]["headline"])) << j["findings"][0];
    // JSON was checked field by field above; the other formats are searched as text, for an
    // unmasked address and for the absence of both masks.
    for (const char *format : {"text", "markdown", "tap", "junit", "html"}) {
        child_result r = run(format);
        EXPECT_EQ(r.status, 1) << format << ": " << r.err;
        EXPECT_NE(r.out.find("Tracer caught signal 11: addr=0x"), std::string::npos) << format << ":\n" << r.out;
        for (const char *masked : {"0x*", "==PID=="})
            EXPECT_EQ(r.out.find(masked), std::string::npos) << format << ": " << masked << "\n" << r.out;
    }
}

// Each format wraps the headline in its own syntax, so the search text includes what surrounds it:
// a quoted value in TAP, the message attribute in JUnit, a list entry in markdown. The addresses
// differ from run to run, so the text stops after "0x".
TEST(findings, the_headline_is_in_every_format) {
    child_result j = report({"-p", fake("address"), "-s", "return", "-f", "json"});
    std::string headline = json::parse(j.out)["results"][0]["headline"];
    EXPECT_TRUE(headline.starts_with("Tracer caught signal 11: addr=0x")) << headline;
    child_result tap = report({"-p", fake("address"), "-s", "return", "-f", "tap"});
    EXPECT_NE(tap.out.find("  headline: \"Tracer caught signal 11: addr=0x"), std::string::npos) << tap.out;
    child_result junit = report({"-p", fake("address"), "-s", "return", "-f", "junit"});
    EXPECT_NE(junit.out.find("<failure message=\"Tracer caught signal 11: addr=0x"), std::string::npos) << junit.out;
    child_result markdown = report({"-p", fake("address"), "-s", "return", "-f", "markdown"});
    EXPECT_NE(markdown.out.find("- **fail** fake return: Tracer caught signal 11: addr=0x"), std::string::npos)
        << markdown.out;
}

// Gives each test a folder of its own, made before the test and removed with all its contents
// after it. Files a test writes with file() and the state that the fake host keeps between its
// runs share this folder.
class findings_with_files : public testing::Test {
  protected:
    // Set when the fixture object is made, before SetUp runs, so the path is known there.
    std::filesystem::path dir = test::folder_of_this_test("findings");
    void SetUp() override {
        std::filesystem::create_directories(dir);
        // The report and the hosts it starts inherit the variable, so it has to be set before the
        // test's first report(). The 1 replaces a value that an earlier test in the same process
        // left.
        setenv("FAKE_HOST_STATE", dir.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // Writes text to name, replacing what was there, and returns the full path for use as an
    // argument. The stream is a temporary that closes at the end of its statement, so a child
    // process started afterwards reads the complete file. Tables use this to rewrite one "known"
    // file for each row.
    std::string file(const std::string &name, const std::string &text) {
        std::ofstream(dir / name) << text;
        return (dir / name).string();
    }
};

// A row of a table about known findings: known is the content of the list, more holds arguments
// added after the common ones, and status is the exit status expected. Each text of said has to
// appear in the output and none of unsaid may; unsaid has a default so that rows can leave it out.
struct known_case {
    std::string what, known;
    std::vector<std::string> more;
    int status;
    std::vector<std::string> said, unsaid = {};
};

// The fake host fails both return and exit in the same way, so a list with both entries knows
// everything, and a row changes the outcome by taking an entry away or adding one. New findings
// make the exit status 1; gone ones and names of no platform do so only with --strict-known.
TEST_F(findings_with_files, known_findings_are_told_from_new_and_gone_ones) {
    const std::string of_fake = "# the fake's findings\n\nfake return fail  it fails\nfake exit   fail  it fails too\n";
    // The entry for other names a platform this run does not have. It is reported as naming no
    // platform, not as gone, since only a platform that ran can show that a finding went away.
    const std::string listed = of_fake + "other return crash a platform that did not run is not gone\n";
    // In one row the byte order mark is a literal of its own: a hex escape takes in all the hex
    // digits that follow, and would swallow the f and a of fake. In the last row exit is new and
    // stops the run before twice starts, so twice is counted as not started and, though listed and
    // unseen, is not gone even under --strict-known.
    const known_case table[] = {
        {"every one known", listed, {}, 0, {"fail: fake, every scenario alike [known]\n", "known findings (", "): every finding is known\n"}},
        {"one new", "fake return fail\n", {}, 1, {"fail: fake, every scenario alike [new: exit]\n", ": 1 new: fake exit fail\n"}},
        {"one gone", listed + "fake return hang hung once\n", {}, 0,
         {"gone, known but not seen: fake return hang (in 1 run)\n"}},
        {"one gone, strictly", listed + "fake return hang hung once\n", {"--strict-known"}, 1,
         {"gone, known but not seen: fake return hang (in 1 run)\n"}},
        {"globs", "f?k* return fail\n*ake exit fail\n", {}, 0, {"every scenario alike [known]\n", "every finding is known\n"}},
        // The byte order mark some editors put first is no part of a line.
        {"a byte order mark before a comment", "\xef\xbb\xbf" + of_fake, {}, 0, {"): every finding is known\n"}},
        {"a byte order mark before an entry", "\xef\xbb\xbf" "fake return fail\nfake exit fail\n", {}, 0,
         {"): every finding is known\n"}, {"naming no platform"}},
        // Nor is a line end of CRLF part of a reason.
        {"CRLF line ends", "# the fake's\r\nfake return fail it fails\r\nfake exit fail\r\nfake return hang flaky hung once\r\n",
         {"-f", "json"}, 0, {"\"reason\":\"hung once\""}, {"\\r"}},
        {"a name of no platform, as a typo gives", listed + "fkae exit fail\n", {}, 0,
         {"naming no platform of this report: other (line 5), fkae (line 6)\n"}},
        // A slip checks nothing, ever: the strict list fails for it.
        {"a typo, strictly", of_fake + "fkae exit fail\n", {"--strict-known"}, 1,
         {"naming no platform of this report, which --strict-known fails: fkae (line 5)\n"}},
        // A platform given but left out by --only is no slip.
        {"a platform --only left out", listed, {"-p", "other=" HOST, "--only", "fake", "--strict-known"}, 0,
         {"): every finding is known\n"}, {"naming no platform", "not checked"}},
        // A flaky finding unseen is not gone until its runs bound its rate
        // below 1%.
        {"flaky, unseen in too few runs", of_fake + "fake return hang flaky it hangs now and then\n", {"--strict-known"}, 0,
         {"flaky and not seen, in too few runs to call them gone (381 would bound the rate below 1%): fake return hang "
          "(in 1 run)\n"},
         {"gone,"}},
        {"flaky, unseen in enough runs", listed + "fake return hang flaky\n", {"--strict-known", "-r", "381"}, 1,
         {"gone, known but not seen: fake return hang (in 381 runs)\n"}},
        // --failfast passes over a known finding, as pytest -x over an xfail,
        // and a cell it left unrun is never gone.
        {"failfast past known ones", listed, {"--failfast", "-j", "1", "-s", "twice"}, 1,
         {": 1 new: fake twice fail\n"}, {"runs not started"}},
        {"failfast leaves a known one unrun", "fake return fail\nfake twice fail\n",
         {"--failfast", "-j", "1", "-s", "twice", "--strict-known"}, 1,
         {": 1 new: fake exit fail\n", "\n1 runs not started: --failfast"}, {"gone,"}},
    };
    for (const known_case &c : table) {
        std::vector<std::string> args = {"-p", fake("status"), "-s", "return,exit", "--known", file("known", c.known)};
        // The row's arguments come last and add to the common ones: a second -s adds twice to
        // return and exit instead of replacing them.
        args.insert(args.end(), c.more.begin(), c.more.end());
        child_result r = report(args);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
        for (const std::string &part : c.said)
            EXPECT_NE(r.out.find(part), std::string::npos) << c.what << ": " << part << "\n" << r.out;
        for (const std::string &part : c.unsaid)
            EXPECT_EQ(r.out.find(part), std::string::npos) << c.what << ": " << part << "\n" << r.out;
    }
    // The same judgement in JSON, with one entry of each kind: return's fail is known, exit's fail
    // is new, and return's crash is gone since no run crashed.
    child_result j = report({"-p", fake("status"), "-s", "return,exit", "-f", "json", "--known",
                             file("known", "fake return fail\nfake return crash\n")});
    json known = json::parse(j.out)["known"];
    EXPECT_EQ(known["new"], json::array({"fake exit fail"})) << known;
    EXPECT_EQ(known["gone"][0]["verdict"], "crash") << known;
    // Both scenarios failed alike and form one finding, so known or new is told for each scenario
    // inside it and not for the finding as a whole.
    json found = json::parse(j.out)["findings"][0];
    EXPECT_EQ(found["scenarios"][0]["known"], "known") << found;
    EXPECT_EQ(found["scenarios"][1]["known"], "new") << found;
    EXPECT_TRUE(found["reproduce"].get<std::string>().ends_with(" status return </dev/null")) << found;
}

// What a CI shows of a report against known findings, read by the readers
// CI systems use: junitparser's failures and prove's verdict, for a run and
// for a merge of its JSON, agree with the report's exit status.
TEST_F(findings_with_files, ci_readers_pass_known_findings_and_fail_new_and_gone_ones) {
    // Status 77 from the reader means that its Python module is missing. Without the outside
    // readers there is nothing to compare with, so the test is skipped, not failed.
    if (run_child({JUNIT_READ, "/dev/null"}, 30s).status == 77 || run_child({"prove", "--version"}, 30s).status != 0)
        GTEST_SKIP() << "junitparser or prove is missing (apt-get install python3-junitparser perl)";
    struct reader_case {
        std::string what, known;
        std::vector<std::string> more;
        int status;
        // In this table the count goes with the exit status: 0 failures where the report exits 0,
        // and 1 where it exits 1.
        size_t failures;           // as junitparser counts them
        std::string junit_case = {};  // a testcase of the known findings, as junitparser reads it
    };
    // With both entries the run has no new finding, so any failure a reader sees comes from what
    // the row adds.
    const std::string both = "fake return fail it fails\nfake exit fail\n";
    const reader_case table[] = {
        {"every one known", both, {}, 0, 0},
        {"one new", "fake return fail\n", {}, 1, 1},
        {"one gone", both + "fake return crash\n", {}, 0, 0},
        {"one gone, strictly", both + "fake return crash\n", {"--strict-known"}, 1, 1},
        {"a platform that did not run, strictly", both, {"-u", "lost=not installed", "--strict-known"}, 1, 1},
        // A name of no platform is said in JUnit too: skipped, or with
        // --strict-known failing.
        {"a slip", both + "fkae exit fail\n", {}, 0, 0,
         "case known findings cancelexit.known.names no platform: fkae 0 skipped fkae ("},
        {"a slip, strictly", both + "fkae exit fail\n", {"--strict-known"}, 1, 1,
         "case known findings cancelexit.known.names no platform: fkae 0 failure fkae ("},
    };
    // Each row is tried four ways, as a run and as a merge, in JUnit and in TAP, and all four have
    // to agree on whether it passes.
    for (const reader_case &c : table)
        for (bool merged : {false, true}) {
            std::string what = c.what + (merged ? ", merged" : "");
            // The arguments are split by which command takes them: run says what is run and where
            // its JSON goes, judged says how findings are judged. A merge takes only the second
            // kind.
            std::vector<std::string> run = {"-p", fake("status"), "-s", "return,exit", "--json", (dir / "run.json").string()};
            std::vector<std::string> judged = {"--known", file("known", c.known)};
            // -u and its value describe a platform, so they belong to the run, and the merge then
            // learns of that platform from the JSON. The options about known findings go with the
            // command that judges.
            for (const std::string &more : c.more)
                (more == "-u" || more == "lost=not installed" ? run : judged).push_back(more);
            if (merged) {
                // This run is given no known findings, so its own exit status says nothing about
                // the row and is not looked at; it is needed for the JSON that the merge reads.
                report(run);
                judged.insert(judged.begin(), "merge");
                judged.push_back((dir / "run.json").string());
            } else {
                // Without a merge one command does both jobs, so the run's arguments go in front
                // of the judging ones.
                judged.insert(judged.begin(), run.begin(), run.end());
            }
            for (const char *format : {"junit", "tap"}) {
                std::vector<std::string> args = judged;
                // The word merge has to stay the first argument, so the format goes in after it,
                // at index 1; for a plain run it goes to the front.
                args.insert(args.begin() + (merged ? 1 : 0), {"-f", format});
                child_result r = report(args);
                EXPECT_EQ(r.status, c.status) << what << " " << format << ": " << r.err;
                std::string out = file(std::string("report.") + format, r.out);
                if (std::string(format) == "tap") {
                    // prove expects to run test scripts. With cat as the interpreter, "running"
                    // the saved file prints it, and prove then judges the report's TAP as it is.
                    child_result proved = run_child({"prove", "-e", "cat", out}, 60s);
                    // prove only tells pass from fail by its status, so the row's count is reduced
                    // to 1 or 0.
                    EXPECT_EQ(proved.status, c.failures ? 1 : 0) << what << ":\n" << proved.out << r.out;
                    continue;
                }
                // The file has to be valid by the schema as well as readable, since a tolerant
                // reader could accept what a stricter one refuses.
                EXPECT_EQ(run_child({"xmllint", "--noout", "--schema", JUNIT_XSD, out}, 60s).status, 0) << what << r.out;
                child_result seen = run_child({JUNIT_READ, out}, 60s);
                // The spaces keep the match to the reader's result column, so the word failure
                // inside other text with different neighbours is not counted.
                EXPECT_EQ(count_of(seen.out, " failure "), c.failures) << what << ":\n" << seen.out;
                // Rows that give no junit_case hold an empty string, which is found at position 0
                // of any text, so for them this check passes.
                EXPECT_NE(seen.out.find(c.junit_case), std::string::npos) << what << ":\n" << seen.out;
                // Every case knows return's failure: pytest's xfail form.
                EXPECT_NE(seen.out.find(".return (run 1) "), std::string::npos) << seen.out;
                // A known finding is shown as skipped with its reason kept, so a CI does not fail
                // for it and a reader still sees what went wrong.
                EXPECT_NE(seen.out.find(" skipped known: fake-host: a line on stderr\n"), std::string::npos)
                    << what << ":\n" << seen.out;
            }
        }
}

// A platform that did not run (its program missing) is no finding and checks
// none: the summary counts the platforms that ran and says what brings the
// others; --strict-known fails for it unless --allow-missing names it.
TEST_F(findings_with_files, a_platform_that_did_not_run_is_never_lost_in_silence) {
    // The smallest host that passes return: it writes the start line with the mark from its
    // environment to stderr, prints nothing to stdout and ends with status 0, that of its last
    // command.
    const std::string host = file("host", "#!/bin/sh\necho \"cancelexit-host: main reached $CANCELEXIT_START_MARK $1\" >&2\n");
    // The file is created without permission to execute, and the report could not start it as a
    // program.
    std::filesystem::permissions(host, std::filesystem::perms::owner_all);
    // Both platforms have the same working host. They differ only in that lost asks for a program
    // that does not exist, so that alone keeps it from running; its package name is what the
    // install hint shows.
    const std::string platforms = file("platforms.toml", "[[platform]]\nname = \"here\"\nhost = \"" + host + "\"\n"
                                                         "[[platform]]\nname = \"lost\"\nhost = \"" + host + "\"\n"
                                                         "programs = [\"cancelexit-no-such-checker\"]\n"
                                                         "packages = [\"no-such-checker\"]\n");
    // Shared by several rows: the count of platforms that ran, then why the other did not and the
    // command that would bring it.
    const std::string not_run = "\n1 of 2 platforms ran; these did not:\n  lost: not installed: apt-get install -y "
                                "no-such-checker\n";
    // Only the strict rows fail, and only where --allow-missing does not cover lost. The list
    // "here,l*" shows that it takes several names and globs, and that naming a platform which did
    // run does no harm.
    const known_case table[] = {
        {"without known findings", "", {}, 0, {not_run}, {"skip: lost", "lost: 1 skip"}},
        {"its known finding not checked", "lost return fail it fails\n", {}, 0,
         {not_run + "known findings (", "): every finding of the 1 platform that ran is known\n",
          "not checked, no platform they name ran: lost return fail\n"},
         {"[new]", " new: "}},
        {"strictly", "lost return fail\n", {"--strict-known"}, 1,
         {"did not run, which --strict-known fails: lost (--allow-missing names those a run may miss)\n"}},
        {"strictly, allowed", "lost return fail\n", {"--strict-known", "--allow-missing", "here,l*"}, 0,
         {"did not run, as --allow-missing allows: lost\n"}, {"which --strict-known fails"}},
        // --strict-known without known findings: what did not run alone.
        {"strictly, no known findings", "", {"--strict-known"}, 1,
         {not_run + "did not run, which --strict-known fails: lost (--allow-missing names those a run may miss)\n"},
         {"known findings ("}},
        {"strictly, no known findings, allowed", "", {"--strict-known", "--allow-missing", "lost"}, 0,
         {"did not run, as --allow-missing allows: lost\n"}, {"which --strict-known fails"}},
    };
    for (const known_case &c : table) {
        // These first six arguments belong to a run alone. The merge below skips them by count, so
        // one added here changes the 6 there.
        std::vector<std::string> args = {"--platforms", platforms, "-s", "return", "--json", (dir / "run.json").string()};
        // An empty list in a row means no --known at all, which is a different case from an empty
        // file.
        if (!c.known.empty())
            args.insert(args.end(), {"--known", file("known", c.known)});
        args.insert(args.end(), c.more.begin(), c.more.end());
        // The run comes first in both rounds because it writes the JSON; in the second round its
        // result is then replaced by that of the merge, which has to meet the same expectations.
        for (bool merged : {false, true}) {
            child_result r = report(args);
            if (merged) {
                std::vector<std::string> again = {"merge", (dir / "run.json").string()};
                // Leaves out the run's six arguments and keeps --known and the row's own, which
                // are the ones merge takes.
                again.insert(again.end(), args.begin() + 6, args.end());
                r = report(again);
            }
            std::string what = c.what + (merged ? ", merged" : "");
            EXPECT_EQ(r.status, c.status) << what << "\n" << r.out << r.err;
            for (const std::string &part : c.said)
                EXPECT_NE(r.out.find(part), std::string::npos) << what << ": " << part << "\n" << r.out;
            for (const std::string &part : c.unsaid)
                EXPECT_EQ(r.out.find(part), std::string::npos) << what << ": " << part << "\n" << r.out;
        }
    }
    // No identity of a machine it never ran on.
    child_result j = report({"--platforms", platforms, "-s", "return", "-f", "json", "--known",
                             file("known", "lost return fail\n"), "--strict-known"});
    // From here on the name report means this JSON object, which hides the function, so calls
    // below are written test::report.
    json report = json::parse(j.out);
    // Counting the matches keeps the loop from passing without a check: if lost were absent from
    // the platforms, the body would not run and nothing would be compared.
    size_t lost = 0;
    for (const json &p : report["platforms"]) {
        if (p["name"] == "lost") {
            ++lost;
            EXPECT_TRUE(p["host"]["kernel"].is_null() && p["host"]["architecture"].is_null()) << p;
        }
    }
    EXPECT_EQ(lost, 1u) << "the platform that did not run among the report's platforms: " << report["platforms"];
    EXPECT_EQ(report["known"]["missing"], json::array({"lost"}));
    // The entry is kept as not checked, with its platform, and so is neither known nor gone.
    EXPECT_EQ(report["known"]["not_checked"][0]["platform"], "lost");
    json strictly = json::parse(test::report({"--platforms", platforms, "-s", "return", "-f", "json", "--strict-known"}).out);
    // Without --known the known section is still written, with a null file, since --strict-known
    // has to say there which platforms were missing.
    EXPECT_EQ(strictly["known"]["missing"], json::array({"lost"})) << strictly["known"];
    EXPECT_TRUE(strictly["known"]["file"].is_null()) << strictly["known"];
    // None ran: nothing was judged, which is no success, in a run and in
    // its merge.
    const std::string none = (dir / "none.json").string();
    // The order of the two lists matters: the first one writes none.json and the second merges it.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"--platforms", platforms, "--only", "lost",
                                                                         "-s", "return", "--json", none},
                                                 std::vector<std::string>{"merge", none}}) {
        child_result r = test::report(args);
        // Status 2 sets this apart from 0, where the runs were judged well, and from 1, where
        // something failed.
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_EQ(r.err, "cancelexit: the one platform did not run (the report says why), so nothing was judged\n");
        EXPECT_NE(r.out.find("\n0 of 1 platforms ran; these did not:\n  lost: not installed: apt-get install -y "
                             "no-such-checker\n"),
                  std::string::npos)
            << r.out;
        // A part of a larger run (scripts/matrix's) leaves that line to the
        // whole, which says it once.
        std::vector<std::string> as_part = {"env", "CANCELEXIT_PART=1", REPORT};
        as_part.insert(as_part.end(), args.begin(), args.end());
        child_result part = run_child(as_part, 60s);
        EXPECT_EQ(part.status, 2) << args[0];
        // Only the line on stderr goes; the status stays 2 and the report on stdout still says
        // that nothing ran.
        EXPECT_EQ(part.err, "") << args[0];
        EXPECT_NE(part.out.find("\n0 of 1 platforms ran; these did not:\n"), std::string::npos) << part.out;
    }
    // A platform that did not run on one machine but ran on another is not
    // missing from their merge: it ran.
    const std::string here = (dir / "here.json").string(), there = (dir / "there.json").string();
    test::report({"--platforms", platforms, "-s", "return", "--json", here});
    // A second report in which a platform called lost does run and passes, here with the fake
    // host.
    json elsewhere = json::parse(test::report({"-p", "lost=" FAKE_HOST " pass", "-s", "return", "-f", "json"}).out);
    // Both reports come from this machine. Another host name makes the merge take them for two
    // machines, as the case needs.
    elsewhere["platforms"][0]["host"]["name"] = "elsewhere";
    std::ofstream(there) << elsewhere.dump();
    // The counterpart to the next check: alone, the first report fails under --strict-known, so
    // the pass that follows comes from the report added to it.
    EXPECT_EQ(test::report({"merge", "--strict-known", here}).status, 1);
    child_result both = test::report({"merge", "--strict-known", here, there});
    EXPECT_EQ(both.status, 0) << both.out;
    // Passing does not hide the gap: the machine where lost did not run is still named, with the
    // platform's name qualified by its host.
    EXPECT_NE(both.out.find("  lost@"), std::string::npos) << "still said not to have run there: " << both.out;
    child_result two = test::report({"-u", "a=gone", "-u", "b=gone", "-f", "json"});
    EXPECT_EQ(two.status, 2);
    EXPECT_EQ(two.err, "cancelexit: none of the 2 platforms ran (the report says why each did not), so nothing was "
                       "judged\n");
    // No -s narrows the run, so the skips cover every scenario on both platforms: 32 is 16 for
    // each, and the number changes when a scenario is added.
    EXPECT_EQ(json::parse(two.out)["summary"]["skip"], 32) << "the report is written all the same";
}

// cancelexit known writes the list a run's findings make: read back by
// --known, every one is known; a cell whose runs differed is flaky.
TEST_F(findings_with_files, known_writes_a_list_that_knows_every_finding_of_its_reports) {
    const std::string a = (dir / "a.json").string(), b = (dir / "b.json").string();
    // With -j 1 the runs of a cell come one after another, so exactly one of the three fails and
    // the list can say "1 of 3 runs".
    report({"-p", fake("first-run-fails"), "-s", "return,exit", "-r", "3", "-j", "1", "--json", a});
    report({"-p", "odd=" FAKE_HOST " status", "-u", "lost=not installed", "-s", "return", "--json", b});
    // A merged report may carry any name: one a glob would take otherwise.
    json renamed = json::parse(std::ifstream(b));
    // The new name has a space and a star, both with a meaning in a list: a space ends the field
    // and a star is a glob. The list has to write it so that it still matches: odd?name\* has ? in
    // place of the space and the star escaped.
    test::rename_platform(renamed, "odd", "odd name*");
    std::ofstream(b) << renamed.dump();
    child_result listed = report({"known", a, b});
    ASSERT_EQ(listed.status, 0) << listed.err;
    // The spaces after fake pad it to the width of the longest platform name, odd?name\*, and the
    // 1 of 3 runs that failed makes the entry flaky.
    EXPECT_NE(listed.out.find("\nfake       return fail flaky expected status 0, stdout \"\", got status 1, the same "
                              "stdout (1 of 3 runs)\n"),
              std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find("\nodd?name\\* return fail       fake-host: a line on stderr\n"), std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find("\n# Nothing is known of the platforms that did not run: lost\n"), std::string::npos)
        << listed.out;
    // The round trip is the real test: the written list is read back against the same two reports
    // and has to leave nothing new.
    child_result judged = report({"merge", "--known", file("known", listed.out), a, b});
    EXPECT_EQ(judged.status, 0) << judged.out << judged.err;
    EXPECT_NE(judged.out.find("): every finding of the 2 platforms that ran is known\n"), std::string::npos) << judged.out;
    // A report that cannot be read ends with status 2, not with an empty list that would look like
    // a run without findings.
    EXPECT_EQ(report({"known", (dir / "none.json").string()}).status, 2);
}

// A list says what it was made from, and warns when a cell ran too few
// times for a flaky one to show (x86_64-qemu's join-refused passed the one
// run a list was made from, then failed half the CI runs after).
TEST_F(findings_with_files, known_says_how_many_reports_and_runs_it_read_and_warns_of_too_few) {
    struct from_case {
        // One entry for each report to make, as the text handed to -r; the number of entries is
        // the number of reports.
        std::vector<std::string> runs_of_each;  // -r of each report
        std::string said;
        bool warned;
    };
    // The runs of a cell are added up over the reports, and the warning stops at ten: 3 + 3 + 3 =
    // 9 still warns, 4 + 6 = 10 does not.
    const from_case table[] = {
        {{"1"}, "# Made from 1 report, each cell run once at the fewest.\n", true},
        {{"3", "3", "3"}, "# Made from 3 reports, each cell run 9 times at the fewest.\n", true},
        {{"10"}, "# Made from 1 report, each cell run 10 times at the fewest.\n", false},
        {{"4", "6"}, "# Made from 2 reports, each cell run 10 times at the fewest.\n", false},
    };
    for (const from_case &c : table) {
        std::vector<std::string> args = {"known"};
        // Each report gets a file name of its own, r0.json and so on, as all of them are read
        // together by one known command.
        for (size_t i = 0; i < c.runs_of_each.size(); ++i) {
            std::string json_file = (dir / ("r" + std::to_string(i) + ".json")).string();
            report({"-p", fake("status"), "-s", "return,exit", "-r", c.runs_of_each[i], "--json", json_file});
            args.push_back(json_file);
        }
        child_result listed = report(args);
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_NE(listed.out.find(c.said), std::string::npos) << listed.out;
        EXPECT_EQ(listed.err.find("too few runs to tell a flaky cell") != std::string::npos, c.warned) << listed.err;
        if (c.warned) {
            // Takes the middle out of the expected line to build the warning from it: 7 characters
            // for "# Made " at the front and 2 for the full stop and line end at the back, 9 in
            // all. The first row leaves "from 1 report, each cell run once at the fewest".
            EXPECT_EQ(listed.err, "cancelexit: known: made " + c.said.substr(7, c.said.size() - 9) +
                                      ": too few runs to tell a flaky cell, whose other verdict shows only in repeats "
                                      "(give reports of at least 10 runs a cell: -r 10, or scripts/matrix --ci's)\n");
        }
    }
}

// A list made again from new runs differs only where the findings do: its
// reasons are the headlines as runs alike share them, with no address or pid.
TEST_F(findings_with_files, known_gives_the_same_list_for_runs_that_differ_by_address) {
    std::string lists[2];
    // Each round runs the host again and overwrites a.json, so the two lists come from runs with
    // different addresses and not from the same data read twice.
    for (std::string &list : lists) {
        const std::string json_file = (dir / "a.json").string();
        report({"-p", fake("address"), "-s", "return,exit", "-r", "2", "--json", json_file});
        child_result listed = report({"known", json_file});
        ASSERT_EQ(listed.status, 0) << listed.err;
        list = listed.out;
    }
    EXPECT_EQ(lists[0], lists[1]);
    // Here the masks are wanted, unlike in a report's groups: a reason with a run's own addresses
    // would change each time the list is made.
    EXPECT_NE(lists[0].find("\nfake return fail Tracer caught signal 11: addr=0x* pc=0x* sp=0x*\n"), std::string::npos)
        << lists[0];
}

// A merge of machines that share platform names: the list names each
// platform as its file did, once for all its machines, their runs counted
// together; that list knows the merge's findings and one machine's alike.
TEST_F(findings_with_files, known_of_many_machines_names_each_platform_once_without_its_machine) {
    const std::string a = (dir / "a.json").string(), b = (dir / "b.json").string();
    // Only one real run is made; the second machine's report is derived from its JSON, so the two
    // differ in nothing but the fields changed below.
    report({"-p", fake("status"), "-s", "return,exit", "--json", a});
    // Machine b: the same host name, another id, and its exit passed.
    json other = json::parse(std::ifstream(a));
    // The host name stays equal and the id differs, the case where a name alone cannot tell two
    // machines apart.
    other["platforms"][0]["host"]["id"] = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
    // Turns exit's run into a passing one. Verdict, status, stderr, its length and the headline
    // are changed together so that the record agrees with itself.
    for (json &r : other["results"])
        if (r["scenario"] == "exit")
            r.update({{"verdict", "pass"}, {"status", 0}, {"stderr", ""}, {"stderr_bytes", 0}, {"headline", nullptr}});
    std::ofstream(b) << other.dump();
    // First shows that the case is real: in the merge the platform does appear twice, each name
    // qualified, or the list below would have nothing to bring together.
    const json merged = json::parse(report({"merge", "-f", "json", a, b}).out);
    std::set<std::string> columns;
    for (const json &p : merged["platforms"])
        columns.insert(p["name"].get<std::string>());
    ASSERT_EQ(columns.size(), 2u) << merged;
    // With equal host names, @ and the host would still give the same name twice, so part of the
    // id follows a #.
    ASSERT_NE(columns.begin()->find('#'), std::string::npos) << "qualified by the machine's id";
    child_result listed = report({"known", a, b});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out.find("\nfake@"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("\nfake return fail       fake-host: a line on stderr\n"), std::string::npos) << listed.out;
    // exit failed on one machine and passed on the other. Counted together that is 1 of 2 runs, so
    // the entry is flaky, while return failed in both and is not.
    EXPECT_NE(listed.out.find("\nfake exit   fail flaky fake-host: a line on stderr (1 of 2 runs)\n"), std::string::npos)
        << listed.out;
    // Two lines for two scenarios: with a line for each machine there would be more.
    EXPECT_EQ(count_of(listed.out, "\nfake "), 2u) << listed.out;
    const std::string known = file("known", listed.out);
    child_result judged = report({"merge", "--known", known, "--strict-known", a, b});
    EXPECT_EQ(judged.status, 0) << judged.out << judged.err;
    EXPECT_NE(judged.out.find("): every finding is known\n"), std::string::npos) << judged.out;
    // The list made from two machines also has to serve one machine's plain run, where the
    // platform is simply called fake. Here exit fails, which its flaky entry covers.
    child_result one = report({"-p", fake("status"), "-s", "return,exit", "--known", known, "--strict-known"});
    EXPECT_EQ(one.status, 0) << one.out << one.err;
    // A name qualified by its host names that host's machines alone.
    child_result by_host = report({"merge", "--known", file("host", "fake@nowhere return fail\n"), a, b});
    // Neither machine is called nowhere, so the entry matches nothing, although the part before
    // the @ does name the platform.
    EXPECT_NE(by_host.out.find("naming no platform of this report: fake@nowhere (line 1)"), std::string::npos)
        << by_host.out;
}

// A known finding is checked against every platform the report was given,
// those --only left out too, in a run and in a merge of its JSON: only a
// name of none of them is a slip.
TEST_F(findings_with_files, a_finding_of_a_platform_not_picked_is_no_slip) {
    // Both platforms could run, as they use the real host; two is left out by --only alone.
    const std::string platforms = file("platforms.toml", "[[platform]]\nname = \"one\"\nhost = \"" HOST "\"\n"
                                                         "[[platform]]\nname = \"two\"\nhost = \"" HOST "\"\n");
    // One entry of each kind: two is given but not picked, twoo is the name of nothing.
    const std::string known = file("known", "two return fail not picked\ntwoo return fail a slip\n");
    const std::string run = (dir / "one.json").string();
    child_result r = report({"--platforms", platforms, "--only", "one", "-s", "return", "--known", known, "--json", run});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nnaming no platform of this report: twoo (line 2)\n"), std::string::npos) << r.out;
    // The JSON lists the platforms that were given, not just those that ran; a later merge needs
    // this to tell an unpicked name from a slip.
    EXPECT_EQ(json::parse(std::ifstream(run))["given_platforms"], json({"one", "two"}));
    child_result merged = report({"merge", "-f", "json", "--known", known, run});
    json no_platform = json::parse(merged.out)["known"]["no_platform"];
    ASSERT_EQ(no_platform.size(), 1u) << no_platform;
    EXPECT_EQ(no_platform[0]["platform"], "twoo");
    // A pair of checks: with twoo in the list the strict merge fails, and with the entry for two
    // alone it passes, so the failure comes from the slip.
    EXPECT_EQ(report({"merge", "--known", known, "--strict-known", run}).status, 1);
    EXPECT_EQ(report({"merge", "--known", file("picked", "two return fail\n"), "--strict-known", run}).status, 0);
    // A report that names no given platforms (an older one) checks against
    // its own.
    json old = json::parse(std::ifstream(run));
    // Without the field only the platform that ran, one, is known, so two now counts as a slip
    // along with twoo.
    old.erase("given_platforms");
    std::ofstream(dir / "old.json") << old.dump();
    child_result older = report({"merge", "--known", known, (dir / "old.json").string()});
    EXPECT_NE(older.out.find("naming no platform of this report: two (line 1), twoo (line 2)"), std::string::npos)
        << older.out;
    // A field of the wrong type is refused with the file's name and status 2, instead of being
    // treated like a missing one.
    json wrong = old;
    wrong["given_platforms"] = "one";
    std::ofstream(dir / "wrong.json") << wrong.dump();
    child_result refused = report({"merge", (dir / "wrong.json").string()});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "cancelexit: " + (dir / "wrong.json").string() + ": given_platforms is not an array\n");
}

TEST_F(findings_with_files, a_known_findings_file_that_cannot_be_read_is_a_usage_error) {
    // Each line says what is wrong with it, with the near name of a slip.
    struct bad_line {
        // text is the one faulty line put into the file, and said is how the message about it has
        // to begin, after the path and line number.
        const char *text, *said;
    };
    // A near miss such as crsh or retrun gets a suggestion, while maybe and no-such-scenario are
    // too far from any name and get the list of verdicts or a pointer to --list.
    const bad_line table[] = {
        {"fake return crsh why\n", "unknown verdict 'crsh' (did you mean crash? a known finding's is fail, hang, crash, "
                                    "skip or error)"},
        {"fake return maybe\n", "unknown verdict 'maybe' (a known finding's is fail, hang, crash, skip or error)"},
        {"fake return pass\n", "pass is no finding: a known finding's verdict is fail, hang, crash, skip or error"},
        {"fake return flaky fail\n", "flaky comes after the verdict (e.g. x86_64-qemu join-refused crash flaky"},
        {"fake retrun fail\n", "unknown scenario 'retrun' (did you mean return? see cancelexit --list)"},
        {"fake no-such-scenario fail\n", "unknown scenario 'no-such-scenario' (see cancelexit --list)"},
        {"fake return\n", "a known finding is PLATFORM SCENARIO VERDICT [flaky] REASON; this line has no verdict (e.g. "},
        {"fake\n", "a known finding is PLATFORM SCENARIO VERDICT [flaky] REASON; this line has no scenario or verdict"},
    };
    for (const bad_line &c : table) {
        std::string path = file("known", std::string("# a comment\n\n") + c.text);
        child_result r = report({"-p", fake("pass"), "-s", "return", "--known", path});
        EXPECT_EQ(r.status, 2) << c.text;
        // rfind from position 0 matches only at the very start, so nothing may be printed before
        // this message.
        EXPECT_EQ(r.err.rfind("cancelexit: " + path + ":3: " + c.said, 0), 0u) << r.err;
        // Exactly one line end means one message of one line, with no usage text after it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    child_result missing = report({"-p", fake("pass"), "--known", (dir / "none").string()});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("No such file"), std::string::npos) << missing.err;
    // Without known findings --strict-known fails for what did not run alone.
    EXPECT_EQ(report({"-p", fake("pass"), "-s", "return", "--strict-known"}).status, 0);
}

TEST_F(findings_with_files, a_flaky_cell_shows_its_rate_and_interval_in_every_format) {
    // One of four runs fails: 25%, between 4% and 69% at 95%.
    auto run = [&](std::vector<std::string> more) {
        // The first-run-fails host keeps its state in this folder. Emptying it lets the first of
        // the four runs fail again for each format; with the old state left in place, a later call
        // would have no first run.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        std::vector<std::string> args = {"-p", fake("first-run-fails"), "-s", "return", "-r", "4"};
        args.insert(args.end(), more.begin(), more.end());
        return report(args);
    };
    json rates = json::parse(run({"-f", "json"}).out)["rates"];
    ASSERT_EQ(rates.size(), 1u) << rates;
    EXPECT_EQ(rates[0]["verdict"], "fail");
    // A quarter has an exact binary value, so it can be compared with EQ; the bounds cannot and
    // are given a tolerance.
    EXPECT_EQ(rates[0]["rate"], 0.25);
    EXPECT_NEAR(rates[0]["low"].get<double>(), 0.0456, 1e-3);
    EXPECT_NEAR(rates[0]["high"].get<double>(), 0.6994, 1e-3);
    // The percentages are cut, not rounded: the bounds 0.0456 and 0.6994 are shown as 4 and 69.
    EXPECT_NE(run({}).out.find("\nreturn    fail 25% (4-69%)\n"), std::string::npos);
    EXPECT_NE(run({"-f", "markdown"}).out.find("| return | **fail 25% (4-69%)** |"), std::string::npos);
    EXPECT_NE(run({"-f", "tap"}).out.find("\n# fake return: fail 25% (4-69%)\n"), std::string::npos);
    EXPECT_NE(run({"-f", "junit"}).out.find("<property name=\"rate.return\" value=\"fail 25% (4-69%)\""),
              std::string::npos);
}

// Both scenarios fail alike and so form one group, whose reproducer is named after the platform
// and the first scenario, fake-return. The platform given with -u is skipped and gets none.
TEST_F(findings_with_files, repro_writes_a_reproducer_of_each_group_that_failed) {
    child_result r = report({"-p", fake("status"), "-u", "gone=not here", "-s", "return,exit", "--repro", (dir / "r").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cancelexit: a reproducer of fake return in " + (dir / "r/fake-return").string() + "\n"),
              std::string::npos)
        << r.err;
    // The README carries what is needed to judge the result elsewhere: the expected and actual
    // outcome, the headline, and the C library and machine of the failing run.
    std::ifstream in(dir / "r/fake-return/README");
    std::string readme{std::istreambuf_iterator<char>(in), {}};
    EXPECT_NE(readme.find("- expected: status 0, stdout \"\"\n- got:      fail, "), std::string::npos) << readme;
    EXPECT_NE(readme.find("- headline: fake-host: a line on stderr\n"), std::string::npos) << readme;
    EXPECT_NE(readme.find("- C library:   fake 1.0\n- machine:     fake\n"), std::string::npos) << readme;
    EXPECT_FALSE(std::filesystem::exists(dir / "r/fake-exit"));  // one reproducer a group
    EXPECT_FALSE(std::filesystem::exists(dir / "r/gone-return"));  // skipped: nothing to reproduce
}

TEST_F(findings_with_files, until_fail_stops_a_cell_at_its_first_run_that_did_not_pass) {
    // With -j 1 no second run can be under way when the first one fails, so of the 50 asked for
    // exactly one is in the results.
    json failing = json::parse(
        report({"-p", fake("first-run-fails"), "-s", "return", "-r", "50", "-j", "1", "--until-fail", "-f", "json"}).out);
    EXPECT_EQ(failing["results"].size(), 1u);
    EXPECT_EQ(failing["summary"]["fail"], 1);
    // The other side: cells that pass are not cut short, so 2 scenarios of 20 runs give all 40.
    json passing = json::parse(report({"-p", fake("pass"), "-s", "return,exit", "-r", "20", "--until-fail", "-f", "json"}).out);
    EXPECT_EQ(passing["summary"]["pass"], 40);
}

}  // namespace

namespace {

// Every scenario's reproducer, built and run by itself on this machine's
// platform, gives the verdict the report's own run gives, from the
// scenario's code as the probe's hosts run it.
class reproducer : public testing::TestWithParam<const char *> {};

// The verdict is taken from a report made now and not assumed to be pass, so the test also holds
// on a machine where a scenario fails: the reproducer has to fail in the same way.
TEST_P(reproducer, built_and_run_alone_gives_the_reports_verdict) {
    // The parameters come from the scenarios table itself, so the lookup finds its entry and the
    // result can be dereferenced.
    const scenario &s = *find_scenario(GetParam());
    // The process id and the scenario's name keep tests that run at the same time out of each
    // other's folders.
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("cancelexit-repro-" + std::to_string(getpid()) + "-" + GetParam());
    json ran_by_the_report = json::parse(report({"-p", "native=" HOST, "-s", GetParam(), "-f", "json"}).out);
    const std::string verdict = ran_by_the_report["results"][0]["verdict"];
    // This form of the command takes the platform's name, the scenario and the folder, after a -p
    // that defines the platform. The 60 s cover the scenario's run as well as writing the files.
    child_result made = run_child({REPORT, "repro", "-p", "native=" HOST, "native", GetParam(), dir.string()}, 60s);
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_NE(made.out.find(" gave " + verdict + "; its reproducer is in "), std::string::npos) << made.out;
    // The source file is named after the scenario's id, which is a separate field from the name
    // used on the command line.
    const std::string code = std::string(s.id) + ".c";
    for (const char *file : {"cancelexit.cpp", "exports.map", "scenarios.h", "host_services.h", "host.c", "main.c",
                                    code.c_str(), "build.sh", "run.sh", "README"})
        EXPECT_TRUE(std::filesystem::exists(dir / file)) << file;
    // The build runs through the script the reproducer ships, and with ASSERT, as there would be
    // nothing to run after a failed build.
    child_result built = run_child({"sh", (dir / "build.sh").string()}, 120s);
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    child_result ran = run_child({"sh", (dir / "run.sh").string()}, 120s);
    // run.sh gives 0 for a pass and 1 for any other verdict, so hang and crash are told apart only
    // by the printed line checked next.
    EXPECT_EQ(ran.status, verdict == "pass" ? 0 : 1) << ran.out << ran.err;
    EXPECT_EQ(ran.out, std::string(GetParam()) + " on native: " + verdict + " (expected status " + std::to_string(s.status) + ")\n");
    // The scenario's code is the probe's own, as it is.
    std::ifstream copied(dir / code), own(SOURCE_DIR "/scenarios/" + code);
    // Compares the two files byte for byte, so a scenario changed on its way into the reproducer
    // would show even if the verdict stayed the same.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), std::string(std::istreambuf_iterator<char>(own), {}));
    // The interposer only where the scenario needs a call refused or held.
    bool refuses = std::string_view(GetParam()).ends_with("-refused") || std::string_view(GetParam()) == "no-thread" ||
                   std::string_view(GetParam()) == "early-cancel";
    // An equality, so it checks both ways: these scenarios must have the interposer, and the
    // others must not carry a file they do not need.
    EXPECT_EQ(std::filesystem::exists(dir / "interposer.c"), refuses);
    std::filesystem::remove_all(dir);
}

// Collects the names as C strings for the test parameters. They point into the scenarios table, so
// nothing is copied and the table has to outlive the tests; a scenario added to the table gets its
// test by itself.
std::vector<const char *> every_scenario() {
    std::vector<const char *> names;
    for (const scenario &s : scenarios)
        names.push_back(s.name.data());
    return names;
}

INSTANTIATE_TEST_SUITE_P(every_scenario, reproducer, testing::ValuesIn(every_scenario()),
                         [](const testing::TestParamInfo<const char *> &i) {
                             // GoogleTest allows only letters, digits and underscores in a test's
                             // name, so never-called becomes never_called.
                             std::string name = i.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST(reproducer, a_repro_without_its_platform_scenario_or_folder_is_a_usage_error) {
    // One argument list for each thing that can be missing: everything, a known platform, a known
    // scenario, the folder's name, and the folder of the --repro option.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"repro"}, {"repro", "nowhere", "return", "/tmp/x"}, {"repro", "-p", "n=" HOST, "n", "nothing", "/tmp/x"},
             {"repro", "-p", "n=" HOST, "n", "return", ""}, {"--repro", ""}}) {
        // The loop takes each list by value, so the program's path can be put in front without
        // touching the table.
        args.insert(args.begin(), REPORT);
        child_result r = run_child(args, 30s);
        EXPECT_EQ(r.status, 2) << args[2];
        EXPECT_EQ(r.err.rfind("cancelexit: ", 0), 0u) << r.err;
    }
}

}  // namespace
