// The reproducer a triager asks for: the platform's identity in its README,
// a flaky cell's rate from its run.sh, a folder for each group; and
// reproducers that write only their own new files, whatever DIR holds and
// whatever the platform's words are.

#include "child.h"
#include "support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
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
    EXPECT_EQ(said["accelerator"], "not known");  // recorded only for the kernels scripts/matrix boots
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
    EXPECT_EQ(ran.out, "return on turns: crash 4 of 12 (signal 11), fail 4 of 12 (status 7, no stdout), "
                       "pass 4 of 12 (expected status 0)\n");
    child_result three = run_child({"env", "RUNS=3", "sh", (repro / "run.sh").string()}, 120s);
    EXPECT_EQ(three.out, "return on turns: crash 1 of 3 (signal 11), fail 1 of 3 (status 7, no stdout), "
                         "pass 1 of 3 (expected status 0)\n");
    child_result none = run_child({"env", "RUNS=none", "sh", (repro / "run.sh").string()}, 120s);
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err, "run.sh: RUNS takes a whole number of runs, at least 1 (e.g. RUNS=10)\n");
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

}  // namespace
