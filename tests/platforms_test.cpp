// Platforms files, and picking scenarios and platforms by name or pattern.

#include "cli/command_line.h"
#include "running/child.h"
#include "running/platforms_file.h"
#include "running/release.h"
#include "support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace cancelexit;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using test::report;

// Runs the report on platforms files written for each case and checks what it makes of them:
// commands, reasons for not running, the steps of --prepare, the order of runs and the errors. The
// fixture gives a test its own folder and cache before the report starts and removes them
// afterwards. A test writes the file, runs the report, and reads its JSON or text back. The same
// real host program serves under many platform names, by its path or through a symlink. The
// picking tests need no file and mostly name their platforms with -p.
class platforms_file : public testing::Test {
  protected:
    // Has to stay above file, whose initializer uses it: members are initialized in the order they
    // are declared.
    std::filesystem::path dir = test::folder_of_this_test("platforms");
    std::string file = (dir / "platforms.toml").string();

    void SetUp() override {
        std::filesystem::create_directories(dir / "cache");
        // Set in this process so that the report, its child, inherits it. Otherwise packages
        // already fetched into the user's own cache could make a platform available that a test
        // expects to be missing.
        setenv("CANCELEXIT_CACHE", (dir / "cache").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("CANCELEXIT_CACHE");
        std::filesystem::remove_all(dir);
    }
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the report reads it. Each call replaces the earlier text, which lets a test go through many
    // files under one name.
    void write(const std::string &text) { std::ofstream(file) << text; }
    // Keyed by name so that the checks do not depend on the order in which the report lists
    // platforms.
    json platforms_of(const json &report) {
        json by_name;
        for (const json &p : report["platforms"])
            by_name[p["name"].get<std::string>()] = p;
        return by_name;
    }
};

// A std::string, so that it can be joined with + to the literals of the TOML text.
const std::string host = HOST;

std::string contents(const std::string &path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(platforms_file, runs_what_is_there_and_names_what_brings_the_rest) {
    write("[[platform]]\nname = \"here\"\nfamily = \"C libraries\"\nhost = \"" + host + "\"\n"
          "[[platform]]\nname = \"wrapped\"\nhost = \"" + host + "\"\nwrapper = [\"env\", \"A=b c\"]\n"
          "[[platform]]\nname = \"no-program\"\nhost = \"" + host + "\"\n"
          "programs = [\"cancelexit-no-such-program\"]\npackages = [\"no-such-package\"]\n"
          "[[platform]]\nname = \"unbuilt\"\npreset = \"nothing-built\"\n"
          "[[platform]]\nname = \"unfetched\"\nhost = \"" + host + "\"\n"
          "fetch = { suite = \"trixie\", arch = \"amd64\", packages = [\"libc6\", \"a\"] }\n"
          "wrapper = [\"env\", \"AT={fetched}\"]\n");
    // Three of the five platforms cannot run here, and the status is still 0: a missing platform
    // is something to report, not an error.
    child_result r = report({"--platforms", file, "-s", "return", "-f", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    json p = platforms_of(json::parse(r.out));
    // The field is null for a platform that can run and a string with the reason for one that
    // cannot.
    EXPECT_EQ(p["here"]["unavailable"], nullptr);
    EXPECT_EQ(p["here"]["family"], "C libraries");
    // The build beside the host recorded its compiler and flags.
    EXPECT_FALSE(p["here"]["build"]["compiler"].get<std::string>().empty());
    // Only the type is checked, as a build may well have no flags, while the compiler above has to
    // be named.
    EXPECT_TRUE(p["here"]["build"]["flags"].is_string());
    // Merged, the platform is still what its run said it was.
    std::ofstream(dir / "run.json") << r.out;
    child_result merged = report({"merge", "-f", "json", (dir / "run.json").string()});
    ASSERT_EQ(merged.status, 0) << merged.err;
    json m = platforms_of(json::parse(merged.out));
    EXPECT_EQ(m["here"]["family"], p["here"]["family"]);
    EXPECT_EQ(m["here"]["build"], p["here"]["build"]);
    // A wrapper's words are taken as they are, spaces and all.
    EXPECT_EQ(p["wrapped"]["command"], json({"env", "A=b c", host}));
    // The missing program is what makes the platform unavailable; the advice names the package
    // from packages, not the program.
    EXPECT_EQ(p["no-program"]["unavailable"], "not installed: apt-get install -y no-such-package");
    // Built or fetched from the project's sources by the matrix of this file,
    // just that platform.
    const std::string matrix = std::string(SOURCE_DIR) + "/scripts/matrix --platforms " + file;
    EXPECT_EQ(p["unbuilt"]["unavailable"],
              "not installed: build-nothing-built is not built (" + matrix + " --only unbuilt builds it)");
    EXPECT_EQ(p["unfetched"]["unavailable"],
              "not installed: fetch it with " + std::string(SOURCE_DIR) + "/scripts/fetch trixie amd64 libc6 a (" + matrix +
                  " --only unfetched does)");

    // Once fetched, where scripts/fetch puts them: the packages sorted.
    std::filesystem::path fetched = dir / "cache" / "trixie-amd64-a+libc6";
    std::filesystem::create_directories(fetched);
    // An empty marker is enough: no package is unpacked into the folder, and yet the platform
    // counts as fetched in the run below.
    std::ofstream(fetched / ".complete");
    r = report({"--platforms", file, "--only", "unfetched", "-s", "return", "-f", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    p = platforms_of(json::parse(r.out));
    // {fetched} is replaced inside a longer word, and the host comes after the wrapper's words.
    EXPECT_EQ(p["unfetched"]["command"], json({"env", "AT=" + fetched.string(), host}));
    EXPECT_EQ(p["unfetched"]["unavailable"], nullptr);
}

// --prepare prints one JSON object to a line. parse throws on a line that is not JSON, an empty
// one included, and gtest reports the exception as a failure of the test.
std::vector<json> json_lines(const std::string &text) {
    std::vector<json> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        out.push_back(json::parse(line));
    return out;
}

TEST_F(platforms_file, tells_what_the_platforms_need_before_they_run) {
    std::filesystem::create_directories(dir / "tree");
    std::ofstream(dir / "tree" / "CMakeLists.txt");  // a source tree of the project
    // Every word is given as it is: a flag with a space, a package with a '+'.
    write("root = \"tree\"\n"
          "[[platform]]\nname = \"a\"\npreset = \"asan\"\nci_repeat = 100\ncpu = 0.5\nseconds = 2\n"
          "fetch = { suite = \"sid\", arch = \"arm64\", packages = [\"libc6\", \"libstdc++6\"], closure = true }\n"
          "[[platform]]\nname = \"b\"\npreset = \"asan\"\n"
          "[[platform]]\nname = \"mine\"\nbuild = { cc = \"gcc-14\", flags = \"-O2 -D_FORTIFY_SOURCE=3\", "
          "link_flags = \"-Wl,-z,now\", toolchain = \"t.cmake\" }\n"
          "[[platform]]\nname = \"absent\"\nprograms = [\"cancelexit-no-such-program\"]\n"
          "[[platform]]\nname = \"k\"\nkind = \"kernel\"\npreset = \"aarch64\"\nci_repeat = 0\n"
          "kernel = { suite = \"trixie\", arch = \"arm64\", package = \"linux-image-arm64\" }\n"
          "fetch = { suite = \"bookworm\", arch = \"arm64\", packages = [\"valgrind\", \"libc6\"] }\n"
          "wrapper = [\"valgrind\", \"-q\"]\n"
          "[[platform]]\nname = \"k2\"\nkind = \"kernel\"\nci_repeat = 2\nprograms = [\"cancelexit-no-such-qemu\"]\n"
          "kernel = { suite = \"trixie\", arch = \"amd64\", package = \"linux-image-amd64\" }\n");
    child_result r = report({"--platforms", file, "--prepare"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string root = (dir / "tree").string(), mine = (dir / "build-mine").string();
    // With what a run costs, as the report reckons it, by which
    // scripts/matrix --shard deals the platforms out: its seconds (a native
    // run's where the file says none) times its cpu.
    auto repeat = [](const char *name, unsigned count, json seconds = nullptr, double cpu = 1) {
        double cost = (seconds.is_null() ? 0.015 : seconds.get<double>()) * cpu;
        return json{{"step", "repeat"}, {"platform", name}, {"ci_repeat", count}, {"cost", cost}, {"seconds", seconds}, {"cpu", cpu}};
    };
    // A build once, with the platforms whose host it builds.
    const json build_asan = {{"step", "build"}, {"folder", root + "/build-asan"},
                             {"configure", {"cmake", "-S", root, "--preset", "asan"}}, {"platforms", {"a", "b"}}};
    EXPECT_EQ(json_lines(r.out),
              (std::vector<json>{
                  repeat("a", 100, 2.0, 0.5),
                  {{"step", "fetch"}, {"args", {"--closure", "sid", "arm64", "libc6", "libstdc++6"}}},
                  build_asan,
                  repeat("b", 1),
                  repeat("mine", 1),
                  // A build of one's own is beside the file, its flags exactly
                  // the given ones, after the toolchain's own.
                  {{"step", "build"},
                   {"folder", mine},
                   {"configure",
                    {"cmake", "-S", root, "-B", mine, "-G", "Ninja", "-DCANCELEXIT_TOOLS=OFF", "-DCMAKE_BUILD_TYPE=None",
                     "-DCMAKE_C_COMPILER=gcc-14", "-DCMAKE_C_FLAGS_NONE=-O2 -D_FORTIFY_SOURCE=3",
                     "-DCMAKE_CXX_FLAGS_NONE=-O2 -D_FORTIFY_SOURCE=3", "-DCMAKE_EXE_LINKER_FLAGS_NONE=-Wl,-z,now",
                     "-DCMAKE_SHARED_LINKER_FLAGS_NONE=-Wl,-z,now", "-DCMAKE_TOOLCHAIN_FILE=" + (dir / "t.cmake").string()}},
                   {"platforms", {"mine"}}},
                  repeat("absent", 1),
                  // A kernel is booted by scripts/matrix: its packages go into the guest.
                  {{"step", "build"}, {"folder", root + "/build-aarch64"},
                   {"configure", {"cmake", "-S", root, "--preset", "aarch64"}}, {"platforms", {"k"}}},
                  {{"step", "kernel"}, {"platform", "k"}, {"ci_repeat", 0}, {"cost", 0.015}, {"seconds", nullptr}, {"cpu", 1.0},
                   {"boot", {root + "/scripts/boot-kernel", "--arch", "aarch64", "--kernel", "trixie/arm64", "linux-image-arm64",
                             "--with", "bookworm/arm64", "valgrind,libc6", "--wrapper", "valgrind -q", "k",
                             root + "/build-aarch64"}}},
                  // One that cannot boot here is the report's, to be shown as not run.
                  repeat("k2", 2),
              }));
    r = report({"--platforms", file, "--only", "b*,!absent", "--prepare"});
    json build_b = build_asan;
    build_b["platforms"] = {"b"};
    EXPECT_EQ(json_lines(r.out), (std::vector<json>{repeat("b", 1), build_b}));
}

// -u NAME=REASON of a platform that a file or -p names too marks that one
// as not run, whichever comes first: how scripts/matrix says a build failed.
TEST_F(platforms_file, unavailable_marks_a_platform_named_otherwise_too) {
    write("[[platform]]\nname = \"here\"\nhost = \"" + host + "\"\n[[platform]]\nname = \"other\"\nhost = \"" + host +
          "\"\n");
    const std::vector<std::vector<std::string>> orders = {
        {"--platforms", file, "-u", "here=did not build"},
        {"-u", "here=did not build", "--platforms", file},
    };
    for (const auto &order : orders) {
        std::vector<std::string> args = order;
        args.insert(args.end(), {"-s", "return", "-f", "json"});
        child_result r = report(args);
        ASSERT_EQ(r.status, 0) << r.err;
        json p = platforms_of(json::parse(r.out));
        EXPECT_EQ(p.size(), 2u) << "one platform, not two of one name";
        EXPECT_EQ(p["here"]["unavailable"], "did not build") << order[0];
        EXPECT_EQ(p["other"]["unavailable"], nullptr) << order[0];
    }
    child_result given = report({"-p", "mine=" + host, "-u", "mine=did not build", "-s", "return"});
    EXPECT_EQ(given.status, 2) << "none ran: " << given.err;
    EXPECT_NE(given.out.find("  mine: did not build\n"), std::string::npos) << given.out;
    for (const auto &twice : std::vector<std::vector<std::string>>{{"-u", "a=x", "-u", "a=y"}, {"-p", "a=" + host, "-p", "a=" + host}}) {
        child_result r = report(twice);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "cancelexit: platform 'a' is named twice\n");
    }
}

// A file anywhere: its paths start at its own folder, its builds of their
// own are beside it, and its sources are the project this report belongs to.
TEST_F(platforms_file, paths_start_at_the_file_and_the_sources_are_the_projects) {
    std::filesystem::create_directories(dir / "mine");
    std::filesystem::create_directories(dir / "hosts");
    std::filesystem::create_symlink(host, dir / "hosts" / "cancelexit-host");
    file = (dir / "mine" / "mine.toml").string();
    write("[[platform]]\nname = \"given\"\nhost = \"../hosts/cancelexit-host\"\nwrapper = [\"env\", \"AT={root}\"]\n"
          "[[platform]]\nname = \"own\"\nbuild = { toolchain = \"t.cmake\", sysroot = \"../sysroot\" }\n");
    child_result r = report({"--platforms", file, "-s", "return", "-f", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    json p = platforms_of(json::parse(r.out));
    EXPECT_EQ(p["given"]["command"], json({"env", "AT=" SOURCE_DIR, (dir / "hosts" / "cancelexit-host").string()}));
    EXPECT_EQ(p["given"]["unavailable"], nullptr);
    EXPECT_EQ(p["own"]["unavailable"],
              "not installed: build-own is not built (" SOURCE_DIR "/scripts/matrix --platforms " + file +
                  " --only own builds it)");
    r = report({"--platforms", file, "--only", "own", "--prepare"});
    const std::string mine = (dir / "mine" / "build-own").string();
    EXPECT_EQ(json_lines(r.out).at(1),
              json({{"step", "build"},
                    {"folder", mine},
                    {"configure",
                     {"cmake", "-S", SOURCE_DIR, "-B", mine, "-G", "Ninja", "-DCANCELEXIT_TOOLS=OFF",
                      "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DCMAKE_SYSROOT=" + (dir / "sysroot").string(),
                      "-DCMAKE_TOOLCHAIN_FILE=" + (dir / "mine" / "t.cmake").string()}},
                    {"platforms", {"own"}}}));
    // Every host in one folder, named from the file's.
    write("host_folder = \"../hosts\"\n[[platform]]\nname = \"all\"\npreset = \"asan\"\n");
    r = report({"--platforms", file, "-s", "return", "-f", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(platforms_of(json::parse(r.out))["all"]["command"], json({(dir / "hosts" / "cancelexit-host").string()}));
}

// The command that builds a platform not built yet, or boots a kernel, is
// the one that does just that one, as typed from where the report ran: the
// project's own file is the matrix's default.
TEST_F(platforms_file, names_the_command_that_prepares_just_that_platform_from_where_the_report_runs) {
    const std::filesystem::path tree = dir / "tree";
    std::filesystem::create_directories(tree / "build" / "bin");
    std::ofstream(tree / "CMakeLists.txt");  // a source tree of the project
    std::filesystem::create_symlink(host, tree / "build" / "bin" / "cancelexit-host");
    const std::string platforms = "root = \".\"\n[[platform]]\nname = \"unbuilt\"\npreset = \"nothing-built\"\n"
                                  "[[platform]]\nname = \"k\"\nkind = \"kernel\"\n"
                                  "kernel = { suite = \"trixie\", arch = \"amd64\", package = \"linux-image-amd64\" }\n";
    std::ofstream(tree / "platforms.toml") << platforms;
    std::ofstream(tree / "other.toml") << platforms;
    struct where_case {
        std::filesystem::path from;
        std::string file, matrix;
    };
    const where_case table[] = {
        {tree, "platforms.toml", "scripts/matrix"},
        {tree, "other.toml", "scripts/matrix --platforms other.toml"},
        {dir, "tree/platforms.toml", tree.string() + "/scripts/matrix --platforms tree/platforms.toml"},
    };
    for (const where_case &c : table) {
        child_result r = run_child({"sh", "-c", "cd \"$1\" && exec \"$2\" --platforms \"$3\" -s return -f json", "sh",
                                    c.from.string(), REPORT, c.file},
                                   60s);
        ASSERT_EQ(r.status, 2) << "none of them ran: " << r.err;
        json p = platforms_of(json::parse(r.out));
        EXPECT_EQ(p["unbuilt"]["unavailable"],
                  "not installed: build-nothing-built is not built (" + c.matrix + " --only unbuilt builds it)")
            << c.from << " " << c.file;
        EXPECT_EQ(p["k"]["unavailable"], "not booted: the report runs in its guest under qemu-system (" + c.matrix +
                                             " --only k boots it)")
            << c.from << " " << c.file;
    }
}

// A kernel the matrix boots is, to the report alone, a platform that did not
// run: shown, counted, and failing --strict-known unless --allow-missing
// names it. The matrix itself runs the report over the rest only.
TEST_F(platforms_file, a_kernel_is_shown_counted_and_strictly_missing_when_the_report_runs_alone) {
    const std::filesystem::path tree = dir / "tree";
    std::filesystem::create_directories(tree / "build" / "bin");
    std::ofstream(tree / "CMakeLists.txt");
    std::filesystem::create_symlink(host, tree / "build" / "bin" / "cancelexit-host");
    write("root = \"tree\"\n[[platform]]\nname = \"here\"\nhost = \"" + host + "\"\n"
          "[[platform]]\nname = \"k\"\nkind = \"kernel\"\n"
          "kernel = { suite = \"trixie\", arch = \"amd64\", package = \"linux-image-amd64\" }\n");
    std::ofstream(dir / "known") << "k exit fail a finding of the kernel's\n";
    const std::string known = (dir / "known").string();
    const std::string not_booted = "  k: not booted: the report runs in its guest under qemu-system (" + tree.string() +
                                   "/scripts/matrix --platforms " + file + " --only k boots it)\n";
    struct kernel_case {
        std::vector<std::string> more;
        int status;
        std::vector<std::string> said;
    };
    const kernel_case table[] = {
        {{}, 0, {"platform  return\nhere      pass\nk         skip\n", "1 of 2 platforms ran; these did not:\n" + not_booted}},
        // Alone, the kernel ran not: nothing was judged.
        {{"--only", "k"}, 2, {"0 of 1 platforms ran; these did not:\n" + not_booted, "none checked: no platform ran\n"}},
        {{"--only", "k", "--strict-known"}, 2, {"\ndid not run, which --strict-known fails: k (--allow-missing"}},
        {{"--only", "k", "--strict-known", "--allow-missing", "k"}, 2, {"\ndid not run, as --allow-missing allows: k\n"}},
        {{"--strict-known"}, 1, {"1 of 2 platforms ran; these did not:\n", "did not run, which --strict-known fails: k"}},
    };
    for (const kernel_case &c : table) {
        std::vector<std::string> args = {"--platforms", file, "-s", "return", "--known", known};
        args.insert(args.end(), c.more.begin(), c.more.end());
        child_result r = report(args);
        std::string given;
        for (const std::string &a : c.more)
            given += " " + a;
        EXPECT_EQ(r.status, c.status) << given << "\n" << r.out << r.err;
        for (const std::string &part : c.said)
            EXPECT_NE(r.out.find(part), std::string::npos) << given << ": " << part << "\n" << r.out;
    }
}

// Platforms are picked by family and kind too: kind=kernel names every
// kernel of the matrix's own file in one word, as a CI that boots none (the
// report alone, or no qemu-system) lets them not run; the names' globs
// alone miss those of other families.
TEST_F(platforms_file, patterns_pick_platforms_by_family_and_kind) {
    struct pattern_case {
        std::vector<std::string> more;
        int status;
        std::string said, unsaid = "did not run, which --strict-known fails";
    };
    const pattern_case table[] = {
        {{"--allow-missing", "kind=kernel,*-sid"}, 0, "\ndid not run, as --allow-missing allows: linux-6.1, "},
        {{"--allow-missing", "linux-*,*-sid"}, 1, "\ndid not run, which --strict-known fails: x32, hwasan, ",
         "allows: x32"},
        {{"--allow-missing", "kind=kernel,!x32"}, 1, "\ndid not run, which --strict-known fails: x32 (", "allows: x32"},
        {{"--only", "here,kind=kernel,!family=kernels", "--allow-missing", "kind=kernel"}, 0,
         "\ndid not run, as --allow-missing allows: x32, hwasan, ", "linux-6.1"},
    };
    for (const pattern_case &c : table) {
        std::vector<std::string> args = {"-p", "here=" + host, "--platforms", SOURCE_DIR "/platforms.toml",
                                         "--only", "here,kind=kernel", "-s", "return", "-q",
                                         "--known", SOURCE_DIR "/tests/matrix-findings", "--strict-known"};
        for (size_t i = 0; i < c.more.size(); ++i)
            if (c.more[i] == "--only")
                args[5] = c.more[++i];
            else
                args.push_back(c.more[i]);
        child_result r = report(args);
        std::string given;
        for (const std::string &a : c.more)
            given += " " + a;
        EXPECT_EQ(r.status, c.status) << given << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.said), std::string::npos) << given << ": " << c.said << "\n" << r.out;
        EXPECT_EQ(r.out.find(c.unsaid), std::string::npos) << given << ": " << c.unsaid << "\n" << r.out;
    }
}

TEST_F(platforms_file, the_slowest_platforms_runs_start_first) {
    write("[[platform]]\nname = \"quick\"\nhost = \"" + host + "\"\n"
          "[[platform]]\nname = \"slow\"\nhost = \"" + host + "\"\nseconds = 5\n");
    // With -j 1 the results come in the order the runs were started, so the order can be read from
    // them. "quick" is first in the file, and "slow" still goes first on the strength of its
    // seconds = 5 alone, since both use the same host.
    child_result r = report({"--platforms", file, "-j", "1", "-s", "return,exit", "-r", "2", "-f", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> order;
    // Copied into a variable first: a range-for straight over parse(...)["results"] would refer
    // into a temporary that is gone before the first pass.
    const json results = json::parse(r.out)["results"];
    for (const json &result : results)
        order.push_back(result["platform"].get<std::string>() + " " + result["scenario"].get<std::string>() + " " +
                        std::to_string(result["run"].get<int>()));
    // Each round in turn, within it all of the slow platform's runs first.
    EXPECT_EQ(order, (std::vector<std::string>{"slow return 1", "slow exit 1", "quick return 1", "quick exit 1",
                                               "slow return 2", "slow exit 2", "quick return 2", "quick exit 2"}));
}

// One model of a run's cost orders the runs and deals the shards
// (--prepare's cost): a platform whose file says no seconds is reckoned by
// what its host runs under, a checker's run slower than a second, an
// emulator's than a native one.
TEST_F(platforms_file, a_runs_cost_is_reckoned_by_its_wrapper_where_the_file_says_none) {
    const std::string wrappers = (dir / "wrappers").string();
    for (const char *name : {"valgrind", "qemu-x86_64"}) {
        std::filesystem::create_directories(wrappers);
        std::ofstream(wrappers + "/" + name) << "#!/bin/sh\n[ \"$1\" = --version ] && { echo " << name
                                              << " 1.0; exit; }\nexec \"$@\"\n";
        std::filesystem::permissions(wrappers + "/" + name, std::filesystem::perms::owner_all);
    }
    write("[[platform]]\nname = \"quick\"\nhost = \"" + host + "\"\n"
          "[[platform]]\nname = \"emulated\"\nhost = \"" + host + "\"\nwrapper = [\"" + wrappers + "/qemu-x86_64\"]\n"
          "[[platform]]\nname = \"said\"\nhost = \"" + host + "\"\nseconds = 1\n"
          "[[platform]]\nname = \"checked\"\nhost = \"" + host + "\"\nwrapper = [\"" + wrappers + "/valgrind\"]\n");
    child_result r = report({"--platforms", file, "-j", "1", "-s", "return", "-f", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> order;
    const json results = json::parse(r.out)["results"];
    for (const json &result : results)
        order.push_back(result["platform"]);
    EXPECT_EQ(order, (std::vector<std::string>{"checked", "said", "emulated", "quick"}));
    // Its cost, that many seconds of the share of a core it keeps busy.
    std::ofstream(file, std::ios::app) << "[[platform]]\nname = \"sleeper\"\nhost = \"" + host + "\"\nwrapper = [\"" +
                                              wrappers + "/valgrind\"]\ncpu = 0.5\n";
    r = report({"--platforms", file, "--prepare"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, double> cost;
    for (const json &step : json_lines(r.out))
        cost[step["platform"]] = step["cost"];
    EXPECT_EQ(cost, (std::map<std::string, double>{
                        {"quick", 0.015}, {"emulated", 0.25}, {"said", 1}, {"checked", 3}, {"sleeper", 1.5}}));
}

// Runs of a platform that mostly sleeps count as part of a core: more of
// them go at once than there are cores. Each run here waits until more
// runs than cores have started, which only happens when the report keeps
// that many going; otherwise they give up and fail.
TEST_F(platforms_file, runs_of_a_sleeping_platform_count_as_part_of_a_core) {
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    // Each run leaves a file named after its shell's process id in this folder and counts the
    // files there. With 8 cores, need is 9, one more than could go at once if each run took a
    // whole core. A run looks up to 600 times, 0.05 seconds apart, which is about 30 seconds, and
    // then exits with 3 if there are still too few.
    const std::string started = (dir / "started").string(), need = std::to_string(cores + 1);
    std::filesystem::create_directories(started);
    // The host asked who it is (--about) is not a run.
    const std::string wait = "[ \"$2\" = --about ] && exec \"$@\"; touch " + started + "/$$; n=0; while [ $(ls " + started + " | wc -l) -lt " + need +
                             " ] && [ $n -lt 600 ]; do sleep 0.05; n=$((n+1)); done; [ $(ls " + started +
                             " | wc -l) -ge " + need + " ] && exec \"$@\"; exit 3";
    // The report adds the host and its arguments after the wrapper's words. The last "sh" becomes
    // $0, so $1 is the host, $2 its first argument, and exec "$@" turns the shell into the host.
    // dump() quotes and escapes the script, full of quotes as it is, in a form that TOML reads as
    // one string.
    write("[[platform]]\nname = \"sleeper\"\nhost = \"" + host + "\"\ncpu = 0.01\nwrapper = [\"sh\", \"-c\", " +
          json(wait).dump() + ", \"sh\"]\n");
    // The limit of 60 seconds is longer than the script's own wait of about 30, so a run that
    // waits in vain ends by its own exit 3, not by the time limit.
    child_result r = report({"--platforms", file, "-s", "return", "-r", std::to_string(cores + 1), "-t", "60"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The installed platforms files are cut from platforms.toml as the report
// reads it: a sub-table, an indented key or header, and a key's name in a
// comment are read as TOML has them, each platform kept as the file has it.
TEST_F(platforms_file, the_installed_files_keep_the_platforms_as_the_report_reads_them) {
    const std::vector<std::string> blocks = {
        "\n[[platform]]\nname = \"plain\"\n# not its preset:\n# preset = \"asan\"\n",
        "\n[[platform]]\nname = \"default\"\n  preset = \"default\"\n",
        "\n[[platform]]\nname = \"sanitized\"\n  preset = \"asan\"\n",
        "\n[[platform]]\nname = \"fetched\"\npreset = \"asan\"\n[platform.fetch]\nsuite = \"sid\"\narch = \"arm64\"\n"
        "packages = [\"libc6\"]\n",
        "\n[[platform]]\nname = \"rooted\"\nwrapper = [\"{root}/scripts/own-loader\"]\n",
        "\n  [[platform]]\n  name = \"own\"\n  build = { cc = \"gcc\" }\n",
        "\n[[platform]]\nname = \"booted\"\nkind = \"kernel\"\npreset = \"asan\"\n"
        "kernel = { suite = \"trixie\", arch = \"amd64\", package = \"linux-image-amd64\" }\n"};
    const std::string head = "# The file's own head.\n";
    std::string text = head;
    for (const std::string &block : blocks)
        text += block;
    write(text);
    struct cut {
        std::vector<std::string> how;
        std::string note;
        std::vector<size_t> kept;
        std::string names;
    };
    for (const cut &c : std::vector<cut>{
             {{"--host-folder", "../../libexec/cancelexit"},
              "\n\n# Installed: the hosts are in the package's own folder.\nhost_folder = \"../../libexec/cancelexit\"\n",
              {0, 1},
              "plain\ndefault\n"},
             {{"--built"},
              "\n\n# Installed: these platforms' hosts are built from the package's shared\n"
              "# folder, beside this file once it is copied to a folder of one's own.\n",
              {2, 5},
              "sanitized\nown\n"}}) {
        std::vector<std::string> args = {INSTALLED_PLATFORMS};
        args.insert(args.end(), c.how.begin(), c.how.end());
        const std::string to = (dir / "installed.toml").string(), names = (dir / "names").string();
        args.insert(args.end(), {file, to, names});
        child_result r = run_child(args, 30s);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string want = head + c.note;
        for (size_t i : c.kept)
            want += blocks[i];
        EXPECT_EQ(contents(to), want) << c.how[0];
        EXPECT_EQ(contents(names), c.names) << c.how[0];
    }
    // A file the report refuses is refused, as the report says it.
    write(text + "\n[[platform]]\nname = \"plain\"\n");
    child_result r = run_child({INSTALLED_PLATFORMS, "--built", file, (dir / "x").string(), (dir / "y").string()}, 30s);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("platform 'plain' is named twice"), std::string::npos) << r.err;
}

struct bad_file {
    std::string text, message;
};

// dotted(3) is "a.a.a": as many parts as asked for, joined by one dot fewer.
std::string dotted(size_t parts) {
    std::string key = "a";
    for (size_t i = 1; i < parts; ++i)
        key += ".a";
    return key;
}

TEST_F(platforms_file, a_bad_file_is_one_line_naming_the_file_and_line) {
    const bad_file table[] = {
        {"[[platform]]\nname = \"a\"\nwraper = [\"x\"]\n",
         ":3: unknown key 'wraper' in platform 'a' (did you mean wrapper? see the top of platforms.toml or man cancelexit)"},
        {"[[platform]]\nname = \"a\"\nwrapper = \"qemu-arm\"\n",
         ":3: wrapper takes an array of strings (e.g. wrapper = [\"a\", \"b\"])"},
        {"[[platform]]\nname = \"a b\"\n",
         ":1: a platform needs a name of letters, digits, '.', '_', '+' and '-' (e.g. name = \"musl\")"},
        {"[[platform]]\nname = \"a\"\n[[platform]]\nname = \"a\"\n", ":3: platform 'a' is named twice"},
        {"[[platform]]\nname = \"a\"\nkind = \"guest\"\n",
         ":3: platform 'a' is of kind 'guest', which this report does not know (known: host, kernel)"},
        {"[[platform]]\nname = \"a\"\nci_repeat = -1\n",
         ":3: ci_repeat takes a whole number from 0 (not run by --ci) to 1000000"},
        {"[[platform]]\nname = \"a\"\nkind = \"kernel\"\n",
         ":1: platform 'a' of kind 'kernel' takes kernel = { suite, arch, package } (e.g. kernel = { suite = \"bookworm\", "
         "arch = \"amd64\", package = \"linux-image-amd64\" })"},
        {"[[platform]]\nname = \"a\"\ncpu = 2\n",
         ":3: cpu takes the share of a run's time spent on a CPU, above 0 and at most 1 (e.g. cpu = 0.2)"},
        {"[[platform]]\nname = \"a\"\nwrapper = [\"{fetched}/x\"]\n",
         ":3: platform 'a' has {fetched} in its wrapper but fetches nothing"},
        {"[[platform]]\nname = \"a\"\npreset = \"asan\"\nbuild = { cc = \"gcc\" }\n",
         ":4: platform 'a' has both a preset and a build of its own: give one"},
        // scripts/matrix makes and clears the build folder of a preset, build-PRESET.
        {"[[platform]]\nname = \"a\"\npreset = \"../../../tmp/x\"\n",
         ":3: platform 'a' has a preset that is not a name of letters, digits, '.', '_', '+' and '-' (e.g. preset = "
         "\"asan\")"},
        {"[[platform]]\nname = \"a\"\npreset = \"asan\\n$(touch PWNED)\"\n",
         ":3: platform 'a' has a preset that is not a name of letters, digits, '.', '_', '+' and '-' (e.g. preset = "
         "\"asan\")"},
        {"[[platform]]\nname = \"a\"\nfetch = { suite = \"sid\" }\n",
         ":3: fetch takes a suite, an architecture and packages (e.g. fetch = { suite = \"trixie\", arch = \"amd64\", "
         "packages = [\"libc6\"] })"},
        {"name = \"a\"\n", ":1: unknown key 'name' in the file (see the top of platforms.toml or man cancelexit)"},
        {"[[platform]]\nname = \"a\"\nwrapper = [\"env\", \"A=\\u0000\"]\n", ":3: wrapper takes strings without a NUL character"},
        // Keys nested deeper than the parser's stack holds, refused before it reads them.
        {"[[platform]]\nname = \"a\"\n" + dotted(200000) + " = 1\n", ":3: a key or table name of more than 100 parts"},
        {"[" + dotted(300000) + "]\n", ":1: a key or table name of more than 100 parts"},
        {"# " + dotted(1000) + "\n[[platform]]\nname = \"" + dotted(101) + "\"\nkind = \"guest\"\n",
         ":4: platform 'a.a."},  // dots in comments and strings are no parts
        {"[[platform]\n", ":1: "},
        {"# nothing\n", ": no platforms (each is a [[platform]] table with at least its name)"},
    };
    for (const bad_file &c : table) {
        write(c.text);
        child_result r = report({"--platforms", file});
        EXPECT_EQ(r.status, 2) << c.text;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("cancelexit: " + file + c.message, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    child_result r = report({"--platforms", dir.string()});
    EXPECT_EQ(r.err, "cancelexit: --platforms takes a platforms file; " + dir.string() + " is not a regular file\n");
    // Regular files that cannot be read whole, read by the run and by
    // --prepare alike: one line each, never an abort.
    const std::string large = (dir / "large.toml").string();
    std::filesystem::resize_file((std::ofstream(large), large), (size_t(16) << 20) + 1);
    const std::pair<std::string, std::string> unreadable[] = {
        {"/proc/self/mem", "Input/output error"},
        {"/proc/self/pagemap", "larger than the 16 MiB a platforms file may be"},
        {large, "larger than the 16 MiB a platforms file may be"},
    };
    for (const auto &[path, why] : unreadable)
        for (bool prepare : {false, true}) {
            std::vector<std::string> args{"--platforms", path};
            if (prepare)
                args.push_back("--prepare");
            child_result odd = report(args);
            EXPECT_EQ(odd.how, ending::exited) << path;
            EXPECT_EQ(odd.status, 2) << path;
            EXPECT_EQ(odd.err, "cancelexit: --platforms: cannot read " + path + ": " + why + "\n");
            EXPECT_EQ(odd.out, "");
        }
}

// Suites, architectures and packages reach apt's configuration, apt's
// command lines and the cache's folder names: only Debian names are taken.
TEST_F(platforms_file, suites_architectures_and_packages_are_debian_names) {
    struct field_case {
        std::string entry;  // the platform's lines, VALUE where the word goes
        int line;
        std::string field, example;
    } fields[] = {
        {"fetch = { suite = VALUE, arch = \"amd64\", packages = [\"libc6\"] }", 3, "fetch suite", "trixie"},
        {"fetch = { suite = \"sid\", arch = VALUE, packages = [\"libc6\"] }", 3, "fetch arch", "amd64"},
        {"fetch.suite = \"sid\"\nfetch.arch = \"amd64\"\nfetch.packages = [\"libc6\",\n VALUE]", 6, "fetch package", "libc6"},
        {"packages = [VALUE]", 3, "package", "libc6"},
        {"kind = \"kernel\"\nkernel = { suite = VALUE, arch = \"amd64\", package = \"linux-image-amd64\" }", 4,
         "kernel suite", "trixie"},
        {"kind = \"kernel\"\nkernel = { suite = \"sid\", arch = VALUE, package = \"linux-image-amd64\" }", 4,
         "kernel arch", "amd64"},
        {"kind = \"kernel\"\nkernel = { suite = \"sid\", arch = \"amd64\", package = VALUE }", 4, "kernel package",
         "libc6"},
    };
    // Each word would mean something else to one of its readers: a quote ends a string in apt's
    // configuration, semicolons, backticks and $( ) belong to the shell, "../" leaves a folder, a
    // leading hyphen looks like an option, and ':' and '*' have a meaning in apt's package
    // arguments. The capital and the accented letter are simply outside the set of characters.
    const std::string hostile[] = {
        "amd64\"; APT::Update::Pre-Invoke { \"touch PWNED\"; }; X \"",
        "libc6; touch PWNED",
        "libc6\ntouch PWNED",
        "../../x",
        "$(touch PWNED)",
        "`touch PWNED`",
        "libc6 x",
        "-o",
        "Libc6",
        "libc6:i386",
        "libc6*",
        "caf\u00e9",
    };
    for (const field_case &f : fields) {
        // Puts the value in place of the five letters of VALUE. dump() adds the quotes and escapes
        // what is inside, so a line break in the value is written as \n and the line numbers of
        // the file stay as f.line expects them.
        auto entry = [&](const std::string &value) {
            std::string text = "[[platform]]\nname = \"a\"\n" + f.entry + "\n";
            return text.replace(text.find("VALUE"), 5, json(value).dump());
        };
        for (const std::string &value : hostile) {
            write(entry(value));
            child_result r = report({"--platforms", file, "--prepare"});
            EXPECT_EQ(r.status, 2) << f.field << " " << value;
            EXPECT_EQ(r.err, "cancelexit: " + file + ":" + std::to_string(f.line) + ": platform 'a' has a " + f.field +
                                 " that is not a Debian name (lowercase letters, digits, '.', '+' and '-', from a letter "
                                 "or digit; e.g. " + f.example + ")\n")
                << value;
            EXPECT_EQ(r.out, "");
        }
        // An empty word gets a different message, one that says what the key takes. Its wording
        // depends on the key, so only the part in common is looked for.
        write(entry(""));
        child_result r = report({"--platforms", file, "--prepare"});
        EXPECT_EQ(r.status, 2) << f.field;
        EXPECT_NE(r.err.find(" takes "), std::string::npos) << r.err;
        // These are taken in every field, though "ppc64el" is no suite and "0ad" no architecture:
        // the form of the word is checked, not whether it exists. They cover a plus sign, a hyphen
        // and a digit in front.
        for (const char *value : {"libstdc++6", "g++-12", "bookworm-backports", "ppc64el", "0ad"}) {
            write(entry(value));
            r = report({"--platforms", file, "--prepare"});
            EXPECT_EQ(r.status, 0) << f.field << " " << value << ": " << r.err;
        }
    }
}

// Gives the scenarios that were really run on one platform, read from the results and not from how
// the arguments were understood.
std::vector<std::string> scenarios_run(const std::vector<std::string> &args) {
    // One at a time: the results come in the order of the scenarios chosen.
    std::vector<std::string> all = {"-j", "1", "-f", "json", "-p", "here=" + host};
    all.insert(all.end(), args.begin(), args.end());
    child_result r = report(all);
    // EXPECT and not ASSERT: the ASSERT macros return without a value, which a function that
    // returns a vector cannot do.
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names;
    const json results = json::parse(r.out)["results"];
    for (const json &result : results)
        names.push_back(result["scenario"]);
    return names;
}

TEST(picking, scenarios_by_glob_and_exclusion) {
    // The matches of a glob come in the report's own order of scenarios, which is not
    // alphabetical.
    EXPECT_EQ(scenarios_run({"-s", "no-*"}), (std::vector<std::string>{"no-thread", "no-descriptor"}));
    EXPECT_EQ(scenarios_run({"-s", "*-refused,!join-*"}), (std::vector<std::string>{"cancel-refused"}));
    // Names keep the order given; a glob overlapping a name takes it once.
    EXPECT_EQ(scenarios_run({"-s", "twice,return,t*"}), (std::vector<std::string>{"twice", "return"}));
    // With nothing but exclusions the choice starts from all scenarios, and the two -s options add
    // up. 13 is what is left without twice and those that begin with exit, so a new scenario
    // changes this number.
    std::vector<std::string> without = scenarios_run({"-s", "!twice", "-s", "!exit*"});
    EXPECT_EQ(without.size(), 13u);
    EXPECT_EQ(std::count(without.begin(), without.end(), "twice"), 0);
}

TEST(picking, platforms_by_glob_and_exclusion) {
    // musl-* takes musl-a and musl-b, and !musl-b drops the second again. The platforms not picked
    // are left out of the JSON altogether, not listed as unavailable, hence the size of 1.
    child_result r = report({"-f", "json", "-s", "return", "-p", "musl-a=" + host, "-p", "musl-b=" + host, "-p",
                             "glibc=" + host, "--only", "musl-*,!musl-b"});
    ASSERT_EQ(r.status, 0) << r.err;
    json platforms = json::parse(r.out)["platforms"];
    ASSERT_EQ(platforms.size(), 1u);
    EXPECT_EQ(platforms[0]["name"], "musl-a");
}

TEST(picking, a_near_name_is_suggested) {
    // A near name is suggested for a plain word, but a pattern such as zz* only gets told that
    // nothing matches. The hint where to look follows the source of the names: --list for
    // scenarios, the platforms given with -p, or the native one when there are none. That name is
    // asked from native_platform(), as it depends on the machine. In ',*,!*' the comma in front is
    // part of the text expected.
    const std::pair<std::vector<std::string>, std::string> table[] = {
        {{"-s", "retrun"}, "cancelexit: unknown scenario 'retrun' (did you mean return? see cancelexit --list)\n"},
        {{"-s", "unlaod,exit"}, "cancelexit: unknown scenario 'unlaod' (did you mean unload? see cancelexit --list)\n"},
        {{"-s", "zz*"}, "cancelexit: no scenario matches 'zz*' (see cancelexit --list)\n"},
        {{"-s", "*,!*"}, "cancelexit: ',*,!*' leaves no scenario to run\n"},
        {{"--jbos", "3"}, "cancelexit: unknown option --jbos (did you mean --jobs? see cancelexit --help)\n"},
        {{"--repaet=3"}, "cancelexit: unknown option --repaet (did you mean --repeat? see cancelexit --help)\n"},
        {{"-p", "musl=x", "--only", "mus"}, "cancelexit: unknown platform 'mus' (did you mean musl? see the platforms: musl)\n"},
        {{"--only", "zz"}, "cancelexit: unknown platform 'zz' (see the platforms: " + native_platform().name + ")\n"},
        {{"--only", ","}, "cancelexit: --only takes platform names or patterns (e.g. --only 'musl*,!musl-sid')\n"},
    };
    for (const auto &[args, message] : table) {
        child_result r = report(args);
        EXPECT_EQ(r.status, 2) << args[1];
        EXPECT_EQ(r.err, message);
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace

// Every emulator and sandbox of the matrix's own file that is here tells
// its version, a script's through its emulator_version: the identity a
// report of its findings gives upstream.
TEST(matrix_platforms, each_emulator_and_sandbox_tells_its_version) {
    size_t asked = 0;
    for (const file_platform &f : read_platforms_file(SOURCE_DIR "/platforms.toml")) {
        const platform &p = f.p;
        if (!p.unavailable.empty() || (p.family != "emulators" && p.family != "sandboxes"))
            continue;
        ++asked;
        std::string version = emulator_version(p.command, p.emulator_asked_by, test::scaled(30));
        EXPECT_NE(version.find_first_of("0123456789"), std::string::npos) << p.name << ": " << version;
    }
    if (asked == 0)
        GTEST_SKIP() << "no emulator or sandbox of platforms.toml is here";
}
