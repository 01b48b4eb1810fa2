// The reproducer a triager asks for: the platform's identity in its README,
// a flaky cell's rate from its run.sh, a folder for each group; and
// reproducers that write only their own new files, whatever DIR holds and
// whatever the platform's words are.

#include "running/child.h"
#include "support.h"
#include "text/words.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>

using namespace cancelexit;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using test::report;

std::string contents(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// "- emulator:    qemu-turns version 4.5.6" -> {emulator, qemu-turns version 4.5.6}
std::map<std::string, std::string> readme_entries(const std::string &readme) {
    std::map<std::string, std::string> entries;
    std::regex entry("^- ([A-Za-z ]+): +(.*)$", std::regex::multiline);
    for (auto it = std::sregex_iterator(readme.begin(), readme.end(), entry); it != std::sregex_iterator(); ++it)
        entries[(*it)[1]] = (*it)[2];
    return entries;
}

class repro_test : public testing::Test {
  protected:
    fs::path dir = test::folder_of_this_test("repro");
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }

    std::string executable(const std::string &name, const std::string &text) const {
        std::ofstream(dir / name) << text;
        fs::permissions(dir / name, fs::perms::owner_all);
        return (dir / name).string();
    }

    // A stand-in emulator whose runs of a scenario end by turns, each taking
    // the next number: once the host is done, a crash, a fail (status 7),
    // then the host's own end.
    std::string turns() const {
        return executable("qemu-turns", "#!/bin/sh\n"
                                        "case \"$1\" in --version) echo 'qemu-turns version 4.5.6'; exit 0 ;; esac\n"
                                        "case \"$*\" in *--about) exec \"$@\" ;; esac\n"
                                        "n=0\n"
                                        "while ! mkdir \"$(dirname \"$0\")/turn-$n\" 2>/dev/null; do n=$((n + 1)); done\n"
                                        "\"$@\"\n"
                                        "status=$?\n"
                                        "case $((n % 3)) in 0) kill -SEGV $$ ;; 1) exit 7 ;; esac\n"
                                        "exit $status\n");
    }

    // The turns platform's 12 runs of return, with its reproducers in DIR/r.
    child_result run_turns(std::vector<std::string> more = {}) const {
        std::vector<std::string> args{"-p", "turns=" + turns() + " " HOST, "-s", "return", "-r", "12",
                                      "--repro", (dir / "r").string()};
        args.insert(args.end(), more.begin(), more.end());
        return report(args);
    }
};

TEST_F(repro_test, the_readme_names_the_emulator_compiler_c_library_kernel_and_accelerator) {
    ASSERT_EQ(run_turns().status, 1);
    std::map<std::string, std::string> about;
    std::istringstream host(run_child({HOST, "--about"}, 10s).out);
    for (std::string line; std::getline(host, line);)
        about[line.substr(0, line.find(':'))] = line.substr(line.find(": ") + 2);
    utsname machine{};
    uname(&machine);
    auto said = readme_entries(contents(dir / "r/turns-return/README"));
    EXPECT_EQ(said["emulator"], "qemu-turns version 4.5.6");
    EXPECT_EQ(said["compiler"], about["compiler"]);
    EXPECT_EQ(said["C library"], about["c-library"]);
    EXPECT_EQ(said["machine"], about["machine"]);
    EXPECT_EQ(said["kernel"], machine.release);
    EXPECT_EQ(said["accelerator"], "none");  // run on this machine, as a reproducer always is
}

TEST_F(repro_test, a_flaky_cells_run_sh_runs_as_often_as_the_report_did_and_counts_each_verdict) {
    ASSERT_EQ(run_turns().status, 1);
    const fs::path repro = dir / "r/turns-return";
    EXPECT_NE(contents(repro / "README").find("\n- rate:     fail 33% (13-60%) crash 33% (13-60%) of 12 runs\n"),
              std::string::npos)
        << contents(repro / "README");
    child_result built = run_child({"sh", (repro / "build.sh").string()}, 120s);
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    child_result ran = run_child({"sh", (repro / "run.sh").string()}, 120s);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "return on turns: crash 4 of 12 (signal 11), fail 4 of 12 (status 7, stdout \"\"), "
                       "pass 4 of 12 (expected status 0)\n");
    child_result three = run_child({"env", "RUNS=3", "sh", (repro / "run.sh").string()}, 120s);
    EXPECT_EQ(three.out, "return on turns: crash 1 of 3 (signal 11), fail 1 of 3 (status 7, stdout \"\"), "
                         "pass 1 of 3 (expected status 0)\n");
    child_result zeros = run_child({"env", "RUNS=0003", "sh", (repro / "run.sh").string()}, 120s);
    EXPECT_EQ(zeros.out, three.out);
    // No RUNS that is not a count the shell can make runs no host, and says
    // so in one line whatever shell runs it.
    for (const char *shell : {"sh", "bash"})
        for (const char *runs : {"none", "0", "000", "-3", "+3", "1e3", " 3", "99999999999999999999",
                                 "9223372036854775808", "1000000000000000000"}) {
            child_result bad = run_child({"env", std::string("RUNS=") + runs, shell, (repro / "run.sh").string()}, 120s);
            EXPECT_EQ(bad.status, 2) << shell << " RUNS=" << runs;
            EXPECT_EQ(bad.err, "run.sh: RUNS takes a whole number of runs from 1 to 999999999999999999 (e.g. RUNS=10)\n")
                << shell << " RUNS=" << runs;
            EXPECT_EQ(bad.out, "") << shell << " RUNS=" << runs;
        }
}

// run.sh shows a wrong stdout as the report does: one quoted line, its
// blanks kept, of at most 200 bytes.
TEST_F(repro_test, run_sh_shows_a_wrong_stdout_as_the_report_does) {
    // A stand-in emulator that writes the bytes of REPRO_STDOUT after the host.
    const std::string writer = executable("writer", "#!/bin/sh\n\"$@\"\nprintf %b \"${REPRO_STDOUT-}\"\n");
    const fs::path to = dir / "r";
    ASSERT_EQ(report({"repro", "-p", "w=" + writer + " " HOST, "w", "return", to.string()}).status, 0);
    ASSERT_EQ(run_child({"sh", (to / "build.sh").string()}, 120s).status, 0);
    struct stdout_case {
        std::string written, shown;
    };
    const stdout_case table[] = {
        {"host output\\n", "\"host output\\n\""},
        {"host output\\nand more\\n", "\"host output\\nand more\\n\""},
        {"two  blanks, \"quotes\" and \\\\", "\"two  blanks, \\\"quotes\\\" and \\\\\""},
        {"\\t\\0377\\0001", "\"\\x09\\xff\\x01\""},
        {std::string(300, 'a'), "\"" + std::string(200, 'a') + "\"..."},
    };
    for (const stdout_case &c : table) {
        child_result ran = run_child({"env", "REPRO_STDOUT=" + c.written, "sh", (to / "run.sh").string()}, 60s);
        EXPECT_EQ(ran.status, 1) << c.written;
        EXPECT_EQ(ran.out, "return on w: fail (status 0, stdout " + c.shown + ") (expected status 0)\n") << c.written;
    }
}

TEST_F(repro_test, each_group_of_one_scenario_gets_a_folder_of_its_own) {
    child_result r = run_turns();
    ASSERT_EQ(r.status, 1);
    std::set<std::string> got;
    for (const char *folder : {"turns-return", "turns-return-2"}) {
        EXPECT_NE(r.err.find("cancelexit: a reproducer of turns return in " + (dir / "r" / folder).string() + "\n"),
                  std::string::npos)
            << r.err;
        std::string said = readme_entries(contents(dir / "r" / folder / "README"))["got"];
        got.insert(said.substr(0, said.find(',')));
    }
    EXPECT_EQ(got, (std::set<std::string>{"crash", "fail"}));
    EXPECT_FALSE(fs::exists(dir / "r/turns-return-3"));
    // With -v each run is a group of its own; the runs alike still share one.
    fs::remove_all(dir / "r");
    ASSERT_EQ(run_turns({"-v"}).status, 1);
    EXPECT_TRUE(fs::exists(dir / "r/turns-return-2"));
    EXPECT_FALSE(fs::exists(dir / "r/turns-return-3"));
}

// A platform that keeps the module loaded after dlclose (preloaded, as the
// host beside the wrapper loads it) skips unload: --repro writes that group
// a reproducer too, and its run.sh says skip, and why, as its README does,
// whether --repro or repro wrote it.
TEST_F(repro_test, a_skipped_groups_reproducer_says_skip_as_its_readme_does) {
    const std::string keeper = executable("keep-loaded", "#!/bin/sh\n"
                                                         "dir=$(dirname \"$1\")\n"
                                                         "for module in \"$dir/libcancelexit.so\" \"$dir/../lib/libcancelexit.so\"; do\n"
                                                         "    [ ! -f \"$module\" ] || exec env LD_PRELOAD=\"$module\" \"$@\"\n"
                                                         "done\n"
                                                         "exec \"$@\"\n");
    const std::string platform = "keep=" + keeper + " " HOST;
    child_result r = report({"-p", platform, "-s", "unload,return", "--repro", (dir / "r").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("cancelexit: a reproducer of keep unload in " + (dir / "r/keep-unload").string() + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dir / "r/keep-return"));
    ASSERT_EQ(report({"repro", "-p", platform, "keep", "unload", (dir / "alone").string()}).status, 0);
    for (const fs::path &repro : {dir / "r/keep-unload", dir / "alone"}) {
        EXPECT_EQ(readme_entries(contents(repro / "README"))["got"], "skip") << repro;
        ASSERT_EQ(run_child({"sh", (repro / "build.sh").string()}, 120s).status, 0) << repro;
        child_result ran = run_child({"sh", (repro / "run.sh").string()}, 120s);
        EXPECT_EQ(ran.status, 0) << repro;
        EXPECT_EQ(ran.out, "unload on keep: skip (the module stayed loaded after dlclose) (expected status 0)\n");
    }
}

TEST_F(repro_test, the_board_shows_the_identity_the_readme_shows) {
    child_result board = run_turns({"-f", "html"});
    ASSERT_EQ(board.status, 1);
    auto said = readme_entries(contents(dir / "r/turns-return/README"));
    size_t row = board.out.find("<tr><th class=\"platform\">turns</th>");
    ASSERT_NE(row, std::string::npos) << board.out;
    std::string platform_row = board.out.substr(row, board.out.find("</tr>", row) - row);
    for (const char *part : {"C library", "machine", "compiler", "emulator", "kernel"}) {
        EXPECT_NE(platform_row.find("<td>" + said[part] + "</td>"), std::string::npos) << part << ": " << platform_row;
        EXPECT_NE(board.out.find(std::string(part) + " " + said[part]), std::string::npos) << part << " in the tooltip";
    }
    // The accelerator of a kernel's guest, which its merged report carries.
    json j = json::parse(run_turns({"-f", "json"}).out);
    j["platforms"][0]["host"]["accelerator"] = "tcg";
    std::ofstream(dir / "guest.json") << j.dump();
    child_result merged = report({"merge", "-f", "html", (dir / "guest.json").string()});
    EXPECT_NE(merged.out.find("<td>tcg</td>"), std::string::npos) << merged.out;
}

TEST_F(repro_test, repro_takes_the_platforms_of_a_platforms_file) {
    std::ofstream(dir / "mine.toml") << "[[platform]]\nname = \"mine\"\nhost = \"" HOST "\"\nwrapper = [\"" + turns() +
                                            "\"]\n";
    const std::string to = (dir / "mine-return").string();
    child_result r = report({"repro", "--platforms", (dir / "mine.toml").string(), "-r", "6", "mine", "return", to});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "cancelexit: mine return gave fail 33% (9-70%) crash 33% (9-70%); its reproducer is in " + to +
                         " (sh " + to + "/build.sh && sh " + to + "/run.sh)\n");
    auto said = readme_entries(contents(fs::path(to) / "README"));
    EXPECT_EQ(said["name"], "mine");
    EXPECT_EQ(said["emulator"], "qemu-turns version 4.5.6");
    EXPECT_NE(contents(fs::path(to) / "run.sh").find("runs=${RUNS:-6}\n"), std::string::npos);
    EXPECT_EQ(report({"repro", "--platforms", (dir / "mine.toml").string(), "theirs", "return", to}).err,
              "cancelexit: no platform 'theirs' to run (name it with -p theirs=COMMAND, or give the platforms file that "
              "has it with --platforms FILE)\n");
}

// The line repro prints to build and run its reproducer is pasted into a
// shell as it is: a folder whose name a shell would take apart (blanks,
// quotes, $(...), backticks) is quoted, and nothing of its name runs.
TEST_F(repro_test, the_line_that_builds_and_runs_the_reproducer_is_quoted_for_the_shell) {
    const std::string to = (dir / "it's a $(touch ran) `touch ran` folder").string();
    child_result r = report({"repro", "-p", "h=" HOST, "h", "return", to});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string quoted_to = "'" + dir.string() + "/it'\\''s a $(touch ran) `touch ran` folder";
    EXPECT_EQ(r.out, "cancelexit: h return gave pass; its reproducer is in " + to + " (sh " + quoted_to +
                         "/build.sh' && sh " + quoted_to + "/run.sh')\n");
    const std::string line = r.out.substr(r.out.find(" (sh ") + 1, r.out.size() - r.out.find(" (sh ") - 2);
    child_result pasted = run_child({"sh", "-c", "cd '" + dir.string() + "' && " + line}, 120s);
    EXPECT_EQ(pasted.status, 0) << line << "\n" << pasted.out << pasted.err;
    EXPECT_EQ(pasted.out, "return on h: pass (expected status 0)\n");
    EXPECT_FALSE(fs::exists(dir / "ran")) << line;
}

// The folder a reproducer went in is shown as the report shows any name
// from outside: nothing in it reaches the terminal raw.
TEST_F(repro_test, the_folder_of_a_reproducer_is_shown_escaped) {
    const std::string folder = "r\x1b]0;retitled\x07\xe2\x80\xae";
    const std::string shown = (dir / "r\\x1b]0;retitled\\x07\\xe2\\x80\\xae").string();
    child_result alone = report({"repro", "-p", "h=" HOST, "h", "return", (dir / folder / "alone").string()});
    EXPECT_EQ(alone.status, 0) << alone.err;
    EXPECT_NE(alone.out.find(" is in " + shown + "/alone ("), std::string::npos) << alone.out;
    child_result ran = report({"-p", "turns=" + turns() + " " HOST, "-s", "return", "--repro", (dir / folder).string()});
    EXPECT_EQ(ran.status, 1) << ran.err;
    EXPECT_NE(ran.err.find("cancelexit: a reproducer of turns return in " + shown + "/turns-return\n"), std::string::npos)
        << ran.err;
    EXPECT_TRUE(fs::is_directory(dir / folder / "turns-return"));
}

// A repro stopped while its runs go on writes nothing, as the report would
// not: no reproducer of the runs it had made, and 128+N.
TEST_F(repro_test, stopped_by_a_signal_it_writes_nothing_and_exits_128_plus_n) {
    const std::string started = (dir / "started").string();
    test::background_report r(dir, {"repro", "-p",
                                    "slow=sh -c 'case \"$*\" in *--about) exit 0 ;; esac; touch " + started +
                                        "; exec sleep 60' slow",
                                    "slow", "return", (dir / "r").string()});
    for (int tries = 0; tries < 1000 && !fs::exists(started); ++tries)
        usleep(10000);
    ASSERT_TRUE(fs::exists(started)) << r.read(r.err);
    kill(r.pid, SIGTERM);
    int status = r.wait(30s);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
    EXPECT_EQ(r.read(r.err), "cancelexit: stopped by SIGTERM; every run was killed and no reproducer written\n");
    EXPECT_EQ(r.read(r.out), "");
    EXPECT_FALSE(fs::exists(dir / "r"));
}

// What a link or a file already in DIR meets: the reproducer's files are
// created new, so nothing outside DIR changes, and a DIR that holds
// anything is refused, or for --repro used only for a new folder of its own.
TEST_F(repro_test, a_reproducer_writes_only_new_files_of_its_own) {
    struct planted {
        const char *what;
        std::vector<std::pair<std::string, std::string>> links;  // in the test's folder: name, target
        bool whole_report;  // --repro DIR rather than repro ... DIR
        const char *written;  // where the reproducer is, or none when refused
    };
    const planted table[] = {
        {"a link named build.sh to a file elsewhere", {{"d/build.sh", "secret"}}, false, nullptr},
        {"a dangling README link", {{"d/README", "created"}}, false, nullptr},
        {"DIR a link to an empty folder", {{"d", "empty"}}, false, nullptr},
        {"an empty DIR", {}, false, "d"},
        {"both links in the folder --repro would write",
         {{"d/fake-return/build.sh", "secret"}, {"d/fake-return/README", "created"}}, true, "d/fake-return-2"},
        {"a link named as the folder --repro would write", {{"d/fake-return", "empty"}}, true, "d/fake-return-2"},
    };
    for (const planted &c : table) {
        fs::remove_all(dir);
        fs::create_directories(dir / "d");
        fs::create_directories(dir / "empty");
        std::ofstream(dir / "secret") << "secret";
        fs::permissions(dir / "secret", fs::perms::owner_read | fs::perms::owner_write);
        for (const auto &[name, target] : c.links) {
            fs::remove(dir / name);
            fs::create_directories((dir / name).parent_path());
            fs::create_symlink(dir / target, dir / name);
        }
        const std::string d = (dir / "d").string();
        child_result r = c.whole_report ? report({"-p", test::fake("status"), "-s", "return", "--repro", d})
                                        : report({"repro", "-p", test::fake("status"), "fake", "return", d});
        EXPECT_EQ(r.status, c.whole_report ? 1 : c.written ? 0 : 2) << c.what << ": " << r.err;
        if (!c.written) {
            EXPECT_EQ(r.err, "cancelexit: " + d +
                                 " is taken: a reproducer is written as a new folder, or into an empty one\n")
                << c.what;
        }
        EXPECT_EQ(contents(dir / "secret"), "secret") << c.what;
        EXPECT_EQ(fs::status(dir / "secret").permissions(), fs::perms::owner_read | fs::perms::owner_write) << c.what;
        EXPECT_FALSE(fs::exists(dir / "created")) << c.what;
        EXPECT_TRUE(fs::is_empty(dir / "empty")) << c.what;
        for (const char *file : {"build.sh", "run.sh", "README"})
            if (c.written) {
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / c.written / file))) << c.what << ": " << file;
            }
        // Nothing but the reproducer, not even its temporary folder.
        size_t entries = 0;
        for (const fs::directory_entry &e : fs::recursive_directory_iterator(dir))
            entries += e.path().filename().string().find(".cancelexit-") != std::string::npos;
        EXPECT_EQ(entries, 0u) << c.what;
    }
}

// A report killed while it wrote a reproducer leaves its hidden temporary
// folder: the next reproducer written beside it removes it, but not one of a
// report still running, one holding files of someone else's, nor a folder
// of another shape.
TEST_F(repro_test, a_killed_reports_temporary_folder_goes_with_the_next_reproducer) {
    struct leftover {
        std::string name;
        std::vector<std::string> files;
        bool held, goes;  // held: locked, as its writer holds it while it writes
    };
    const leftover table[] = {
        {".fake-return.cancelexit-a1B2c3", {"README", "run.sh"}, false, true},
        {".other-exit.cancelexit-d4e5f6", {}, false, true},
        {".fake-return.cancelexit-g7h8i9", {"README", "notes"}, false, false},
        {".fake-return.cancelexit-j1k2l3", {"README"}, true, false},
        {".fake-return.cancelexit-notes", {"README"}, false, false},
        {".fake-return.cancelexit-a1b2c!", {"README"}, false, false},
        {"fake-return.cancelexit-a1b2c3", {"README"}, false, false},
    };
    for (bool whole_report : {false, true}) {
        fs::remove_all(dir / "d");
        std::vector<int> holding;
        for (const leftover &c : table) {
            fs::create_directories(dir / "d" / c.name);
            for (const std::string &file : c.files)
                std::ofstream(dir / "d" / c.name / file) << "left\n";
            if (c.held) {
                holding.push_back(open((dir / "d" / c.name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                ASSERT_EQ(flock(holding.back(), LOCK_EX), 0);
            }
        }
        child_result r = whole_report
                             ? report({"-p", test::fake("status"), "-s", "return", "--repro", (dir / "d").string()})
                             : report({"repro", "-p", test::fake("status"), "fake", "return", (dir / "d/x").string()});
        EXPECT_EQ(r.status, whole_report ? 1 : 0) << r.err;
        for (const leftover &c : table)
            EXPECT_EQ(fs::exists(dir / "d" / c.name), !c.goes) << c.name << (whole_report ? " (--repro)" : "");
        for (int fd : holding)
            close(fd);
    }
}

// What repro cannot write is said in one line before anything runs: the
// folder it runs in ("." or its path), a mount point, and a kernel of a
// platforms file, which scripts/matrix boots.
TEST_F(repro_test, repro_refuses_what_it_cannot_write_or_run_before_it_runs) {
    const std::string marker = executable("marker", "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\nexec \"$@\"\n");
    std::ofstream(dir / "kernels.toml") << "[[platform]]\nname = \"k\"\nkind = \"kernel\"\nprograms = [\"sh\"]\n"
                                           "kernel = { suite = \"bookworm\", arch = \"amd64\", package = \"linux-image-amd64\" }\n";
    fs::create_directories(dir / "here");
    const std::string here = (dir / "here").string(), kernels = (dir / "kernels.toml").string();
    struct refused_case {
        std::vector<std::string> args;
        std::string said;
    };
    const std::vector<std::string> marked = {"-p", "m=" + marker + " " HOST, "m", "return"};
    auto with = [&](std::vector<std::string> args, const std::string &last) {
        args.push_back(last);
        return args;
    };
    const refused_case table[] = {
        {with(marked, "."), ". is the folder the report runs in, which a reproducer cannot replace: give a new folder "
                            "in it (e.g. m-return)"},
        {with(marked, here), here + " is the folder the report runs in, which a reproducer cannot replace: give a new "
                                    "folder in it (e.g. " + here + "/m-return)"},
        {with(marked, "/"), "/ is a mount point, which a reproducer cannot replace: give a new folder in it (e.g. "
                            "/m-return)"},
        {{"--platforms", kernels, "k", "return", "r"},
         "platform 'k' is a kernel, which scripts/matrix boots with the report in its guest: repro runs no guest "
         "(cancelexit --platforms " + kernels + " --only k --prepare gives the command that boots it)"},
    };
    for (const refused_case &c : table) {
        std::vector<std::string> args = {"sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", here, REPORT, "repro"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        child_result r = run_child(args, 60s);
        EXPECT_EQ(r.status, 2) << c.said;
        EXPECT_EQ(r.err, "cancelexit: " + c.said + "\n");
        EXPECT_TRUE(fs::is_empty(dir / "here")) << c.said;
        EXPECT_FALSE(fs::exists(dir / "ran")) << c.said;
    }
    // ".." is a folder of its own name, never empty: taken, as any such is.
    fs::create_directories(dir / "here/below");
    child_result above = run_child({"sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", here + "/below", REPORT,
                                    "repro", "-p", "m=" + marker + " " HOST, "m", "return", ".."},
                                   60s);
    EXPECT_EQ(above.status, 2);
    EXPECT_EQ(above.err, "cancelexit: .. is taken: a reproducer is written as a new folder, or into an empty one\n");
}

// Reproducers written into one DIR at once never mix their files: one
// `repro` has the folder and the other is refused; of two whole reports,
// each has a folder of its own.
TEST_F(repro_test, reproducers_written_at_once_never_mix) {
    auto named = [](const std::string &folder) {
        return readme_entries(contents(fs::path(folder) / "README"))["name"];
    };
    for (int round = 0; round < 10; ++round) {
        const std::string d = (dir / std::to_string(round)).string();
        auto one = [&](const char *name) {
            return report({"repro", "-p", std::string(name) + "=" FAKE_HOST " status", name, "return", d});
        };
        auto a = std::async(std::launch::async, one, "a"), b = std::async(std::launch::async, one, "b");
        int status_a = a.get().status, status_b = b.get().status;
        EXPECT_EQ(std::set<int>({status_a, status_b}), std::set<int>({0, 2})) << round;
        const std::string name = status_a == 0 ? "a" : "b";
        EXPECT_EQ(named(d), name);
        EXPECT_NE(contents(fs::path(d) / "run.sh").find("'return on " + name + "'"), std::string::npos);
        EXPECT_NE(contents(fs::path(d) / "build.sh").find("the platform " + name + " builds"), std::string::npos);
    }
    auto whole = [&] {
        return report({"-p", test::fake("status"), "-s", "return", "--repro", (dir / "both").string()});
    };
    auto a = std::async(std::launch::async, whole), b = std::async(std::launch::async, whole);
    EXPECT_EQ(a.get().status, 1);
    EXPECT_EQ(b.get().status, 1);
    EXPECT_EQ(named((dir / "both/fake-return").string()), "fake");
    EXPECT_EQ(named((dir / "both/fake-return-2").string()), "fake");
}

// A platform's name becomes a folder's name and a word of the scripts:
// -p takes only the names a platforms file takes, and nothing of a -p name
// runs or writes outside DIR.
TEST_F(repro_test, a_platform_name_is_only_what_a_platforms_file_takes) {
    struct name_case {
        std::string name, shown;
    };
    const name_case table[] = {
        {"x$(touch PWNED)", "\"x$(touch PWNED)\""},
        {"x`touch PWNED`", "\"x`touch PWNED`\""},
        {"a\ntouch PWNED", "\"a\\ntouch PWNED\""},
        {"x;touch PWNED", "\"x;touch PWNED\""},
        {"../../x", "\"../../x\""},
        {"x y", "\"x y\""},
    };
    fs::create_directories(dir / "a/b/c");
    for (const name_case &c : table)
        for (std::vector<std::string> args : {std::vector<std::string>{"-s", "return", "--repro", "c"},
                                              std::vector<std::string>{"repro", c.name, "return", "c/r"}}) {
            args.insert(args[0] == "repro" ? args.begin() + 1 : args.begin(), {"-p", c.name + "=" FAKE_HOST " status"});
            const std::string in_a_b = "cd \"$1\" && shift && exec \"$@\"";
            args.insert(args.begin(), {"sh", "-c", in_a_b, "sh", (dir / "a/b").string(), REPORT});
            child_result r = run_child(args, 60s);
            EXPECT_EQ(r.status, 2) << c.shown;
            EXPECT_EQ(r.err, "cancelexit: --platform takes a NAME of letters, digits, '.', '_', '+' and '-', not " +
                                 c.shown + " (e.g. -p valgrind='valgrind -q build/bin/cancelexit-host')\n");
        }
    std::set<fs::path> left;
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(dir))
        left.insert(fs::relative(e.path(), dir));
    EXPECT_EQ(left, (std::set<fs::path>{"a", "a/b", "a/b/c"})) << "nothing written, nothing run";
}

// Every word from outside that a script holds (the wrapper's, the
// compilers' flags, the build's folder) is a word there, never code.
TEST_F(repro_test, the_scripts_hold_every_word_as_it_is) {
    const std::string code = "$(touch PWNED) `touch PWNED` ;touch PWNED 'q\"}\\";
    // A host in a build whose folder and flags are all of that.
    const fs::path build = dir / ("b\ntouch PWNED\n" + code);
    fs::create_directories(build / "bin");
    fs::create_symlink(HOST, build / "bin/cancelexit-host");
    std::ofstream(build / "CMakeCache.txt") << "CMAKE_BUILD_TYPE:STRING=\nCMAKE_C_FLAGS:STRING=-O1 " + code +
                                                   "\nCMAKE_CXX_FLAGS:STRING=" + code + "\n";
    const fs::path to = dir / "r";
    const std::string wrapped = "w=env " + shell_joined({"A=" + code, (build / "bin/cancelexit-host").string()});
    child_result r = report({"repro", "-p", wrapped, "w", "return", to.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" gave pass;"), std::string::npos) << r.out;
    // The flags as the compilers would get them, and the host run under its
    // wrapper; build.sh takes the compilers' flags from its environment
    // first (a distribution's build sets them), so they are unset here.
    const std::vector<std::string> no_flags = {"env", "-u", "CFLAGS", "-u", "CXXFLAGS", "-u", "LDFLAGS"};
    auto with_no_flags = [&](std::vector<std::string> command) {
        command.insert(command.begin(), no_flags.begin(), no_flags.end());
        return command;
    };
    const std::string print_flags = "eval \"$(grep -E '^C(XX)?FLAGS=' \"$1\")\"; printf '%s|%s' \"$CFLAGS\" \"$CXXFLAGS\"";
    child_result flags = run_child(with_no_flags({"sh", "-c", print_flags, "sh", (to / "build.sh").string()}), 10s);
    EXPECT_EQ(flags.out, "-O1 " + code + "|" + code);
    EXPECT_EQ(run_child(with_no_flags({"env", "CC=true", "CXX=true", "sh", (to / "build.sh").string()}), 60s).status, 0);
    EXPECT_EQ(run_child(with_no_flags({"sh", (to / "build.sh").string()}), 120s).status, 1) << "the flags reach the compiler";
    std::string run_sh = contents(to / "run.sh");
    EXPECT_NE(run_sh.find("timeout \"${TIMEOUT:-60}\" env " + shell_quoted("A=" + code) + " ./host"), std::string::npos)
        << run_sh;
    size_t pwned = 0;
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(dir))
        pwned += e.path().filename() == "PWNED";
    EXPECT_EQ(pwned, 0u);
}

}  // namespace
