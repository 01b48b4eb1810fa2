// Every scenario on this machine, run as a child with a time limit: exact
// status and exact stdout bytes, through a pipe and, for the failure lines,
// through a terminal as well.

#include "running/child.h"
#include "running/run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <regex>
#include <signal.h>
#include <sys/wait.h>

using namespace cancelexit;
using namespace std::chrono_literals;

namespace {

const platform native{"native", {HOST}, "", {}};

// A limit scaled as the report scales its own, for loaded machines.
std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
    const char *factor = getenv("CANCELEXIT_TIMEOUT_FACTOR");
    double f = factor ? atof(factor) : 1;
    return std::chrono::milliseconds(static_cast<long long>(limit.count() * (f > 1 ? f : 1)));
}

struct case_ {
    const scenario *s;
    output_to out;
};

void PrintTo(const case_ &c, std::ostream *os) {
    *os << c.s->name << (c.out == output_to::pipe ? " through a pipe" : " on a terminal");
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
    std::string name(info.param.s->name);
    for (char &c : name)
        if (c == '-')
            c = '_';
    return name + (info.param.out == output_to::pipe ? "_pipe" : "_terminal");
}

class scenario_run : public testing::TestWithParam<case_> {};

TEST_P(scenario_run, gives_the_expected_status_and_stdout) {
    const scenario &s = *GetParam().s;
    child_result r = run_child(command_for(native, s), scaled(10s), GetParam().out);
    ASSERT_NE(r.how, ending::timed_out) << "hang: no end in time; stdout " << quoted(r.out);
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

// The dynamic loader the host names, run as a program it is how one tries a
// host against another C library without installing it.
std::string loader_of(const char *program) {
    child_result r = run_child({"readelf", "-l", program}, scaled(10s));
    std::smatch m;
    std::regex interpreter(R"(Requesting program interpreter: ([^\]]+)\])");
    return std::regex_search(r.out, m, interpreter) ? m[1].str() : "";
}

TEST(host_command_line, ends_with_its_own_status) {
    const std::string dl = HOST_DL;
    const std::string loader = loader_of(HOST);
    ASSERT_FALSE(loader.empty());
    const std::string libraries = std::filesystem::path(MODULE).parent_path();
    const usage_case table[] = {
        {{HOST}, 2, "", "cancelexit-host: missing scenario; known scenarios: return, exit,"},
        {{HOST, "nope"}, 2, "", "cancelexit-host: unknown scenario 'nope'; known scenarios: return,"},
        {{HOST, "return", "exit"}, 2, "", "cancelexit-host: takes exactly one scenario"},
        {{HOST, "--help"}, 0, "Usage: cancelexit-host [--ignore-cancel] SCENARIO\n", ""},
        {{HOST, "--about"}, 0, "c-library: glibc ", ""},
        {{dl, "return"}, 2, "", "cancelexit-host-dl: scenario 'return' runs in cancelexit-host\n"},
        // Run by hand, the linked host hands a dlopen scenario to its sibling.
        {{HOST, "unload"}, 0, "", ""},
        // Started through the loader, the host still finds its module and
        // its sibling beside itself.
        {{loader, "--library-path", libraries, dl, "dlopen"}, 0, "", ""},
        {{loader, dl, "unload"}, 0, "", ""},
        {{loader, HOST, "dlopen"}, 0, "", ""},
    };
    for (const usage_case &c : table) {
        child_result r = run_child(c.args, scaled(10s));
        std::string call = c.args.back();
        ASSERT_EQ(r.how, ending::exited) << call;
        EXPECT_EQ(r.status, c.status) << call;
        EXPECT_EQ(r.out.substr(0, c.out_starts.size()), c.out_starts) << call;
        EXPECT_EQ(r.err.substr(0, c.err_starts.size()), c.err_starts) << call;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.err_starts.empty() ? 0 : 1) << call << r.err;
    }
}

TEST(host_command_line, help_lists_every_scenario) {
    child_result r = run_child({HOST, "--help"}, scaled(10s));
    for (const scenario &s : scenarios)
        EXPECT_NE(r.out.find("\n" + std::string(s.name) + "\n"), std::string::npos) << s.name;
}

}  // namespace

namespace {

// Runs HOST SCENARIO with SIGUSR1 blocked in the mask it starts with, as a
// careless parent may leave it; what it wrote to stdout and its wait status.
std::pair<std::string, int> run_with_usr1_blocked(const char *scenario) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return {"pipe failed", -1};
    pid_t child = fork();
    if (child == 0) {
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        sigprocmask(SIG_BLOCK, &usr1, nullptr);
        dup2(out[1], STDOUT_FILENO);
        execl(HOST, HOST, scenario, static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[256];
    pollfd readable{out[0], POLLIN, 0};
    for (ssize_t n = 1; n > 0 && poll(&readable, 1, static_cast<int>(scaled(10s).count())) > 0;)
        if ((n = read(out[0], buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    kill(child, SIGKILL);  // does nothing when it has ended by itself
    int status = 0;
    waitpid(child, &status, 0);
    return {text, status};
}

}  // namespace

TEST(host, interrupts_the_read_even_with_the_signal_blocked_at_start) {
    auto [out, status] = run_with_usr1_blocked("interrupted");
    ASSERT_TRUE(WIFEXITED(status)) << "the host hung or was killed; stdout " << quoted(out);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(out, "read returned\n");
}

namespace {

// What the scenarios are for: in each one that waits, the worker is asleep
// in read when the cancellation comes; in early-cancel it never enters it.
// Traced with strace, which slows the host enough that a host that did not
// wait would still be caught in most runs of twenty. One test a scenario,
// so that each has the suite's time limit to itself on a loaded machine.
struct trace_case {
    const char *scenario;
    bool waits;
};

void PrintTo(const trace_case &c, std::ostream *os) { *os << c.scenario; }

// The worker's pipe's read end in a trace, or "" when no pipe was made.
std::string worker_read_end(const std::string &trace, std::string *after) {
    std::smatch m;
    if (!std::regex_search(trace, m, std::regex(R"(pipe2?(?:\(| resumed>)\[(\d+),)")))
        return "";
    *after = m.suffix();
    return m[1];
}

bool worker_entered_read(const std::string &trace) {
    std::string after, fd = worker_read_end(trace, &after);
    return !fd.empty() && std::regex_search(after, std::regex("read\\(" + fd + ","));
}

// The worker's read was entered and had not returned when the hook sent the
// cancellation's signal.
bool blocked_when_cancelled(const std::string &trace) {
    std::string after, fd = worker_read_end(trace, &after);
    std::smatch m;
    return !fd.empty() && std::regex_search(after, m, std::regex("read\\(" + fd + ", +<unfinished")) &&
           std::regex_search(m.suffix().str(), std::regex(R"(\btg?kill\()"));
}

class blocked_reader : public testing::TestWithParam<trace_case> {};

TEST_P(blocked_reader, is_asleep_in_read_when_the_hook_cancels_it) {
    if (run_child({"strace", "-V"}, scaled(10s)).status != 0)
        GTEST_SKIP() << "strace is not installed";
    const trace_case &c = GetParam();
    const std::string trace =
        testing::TempDir() + "cancelexit-trace-" + std::to_string(getpid()) + "-" + c.scenario;
    int blocked = 0, entered = 0, runs = 20;
    for (int i = 0; i < runs; ++i) {
        std::vector<std::string> argv = {"strace", "-f",          "-qq", "--seccomp-bpf", "-e",
                                         "trace=pipe,pipe2,read,tgkill,tkill", "-o", trace};
        for (const std::string &word : command_for(native, *find_scenario(c.scenario)))
            argv.push_back(word);
        child_result r = run_child(argv, scaled(30s));
        ASSERT_EQ(r.status, 0) << c.scenario << ": " << r.err;
        std::ifstream in(trace);
        std::string text{std::istreambuf_iterator<char>(in), {}};
        blocked += blocked_when_cancelled(text);
        entered += worker_entered_read(text);
    }
    std::filesystem::remove(trace);
    if (c.waits)
        EXPECT_EQ(blocked, runs) << c.scenario;
    else
        EXPECT_EQ(entered, 0) << c.scenario;
}

const trace_case traced[] = {
    {"return", true}, {"exit", true},   {"exit-thread", true}, {"call-thread", true},  {"twice", true},
    {"dlopen", true}, {"unload", true}, {"host-output", true}, {"early-cancel", false},
};

INSTANTIATE_TEST_SUITE_P(each_waiting_scenario, blocked_reader, testing::ValuesIn(traced),
                         [](const testing::TestParamInfo<trace_case> &info) {
                             std::string name = info.param.scenario;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace

namespace {

// The run path entries of an ELF object, as readelf shows them.
std::vector<std::string> run_path_of(const std::string &object) {
    child_result r = run_child({"readelf", "-d", object}, scaled(10s));
    std::smatch m;
    std::vector<std::string> entries;
    if (!std::regex_search(r.out, m, std::regex(R"(\((?:RUNPATH|RPATH)\)\s+Library r\w*path: \[(.*)\])")))
        return entries;
    std::string all = m[1];
    for (size_t at = 0;; ++at) {
        size_t end = all.find(':', at);
        entries.push_back(all.substr(at, end - at));
        if (end == std::string::npos)
            return entries;
        at = end;
    }
}

}  // namespace

// An empty run path entry is the current directory: a libc.so.6 where the
// report was started would be loaded into every host. The installed hosts
// are the ones linked for the install (see host/CMakeLists.txt).
TEST(host, never_looks_for_libraries_in_the_current_directory) {
    const std::string installed = std::filesystem::path(HOST).parent_path().parent_path() / "for-install";
    for (const std::string &object : {std::string(HOST), std::string(HOST_DL), installed + "/cancelexit-host",
                                      installed + "/cancelexit-host-dl"})
        for (const std::string &entry : run_path_of(object))
            EXPECT_FALSE(entry.empty() || entry == ".") << object;

    const std::string dir = testing::TempDir() + "cancelexit-poisoned-" + std::to_string(getpid());
    std::filesystem::create_directory(dir);
    for (const char *library : {"libc.so.6", "libcancelexit.so", "libpthread.so.0", "libdl.so.2"})
        std::ofstream(dir + "/" + library) << "poisoned: not a library\n";
    for (const char *scenario : {"return", "dlopen", "unload"}) {
        child_result r = run_child({"env", "-C", dir, HOST, scenario}, scaled(10s));
        EXPECT_EQ(r.status, 0) << scenario << ": " << r.err;
        EXPECT_EQ(r.out, "") << scenario;
        EXPECT_EQ(r.err, "") << scenario;
    }
    std::filesystem::remove_all(dir);
}
