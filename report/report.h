// The report: which platforms and scenarios to run, running them, and the
// results in each output format.
#pragma once

#include "child.h"
#include "judge.h"
#include "known.h"
#include "scenario.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace cancelexit {

// Where a platform's runs ran: the C library and machine as its host saw
// them, and the machine and report that ran it.
struct identity {
    std::string c_library, machine;                  // from the host's --about
    std::string compiler;  // what built the host, from its --about
    std::string emulator;  // the version of the emulator or checker it ran under
    std::string host_name, kernel, architecture;     // the machine the report ran on
    std::string accelerator;  // what ran that machine when it was emulated (a booted kernel's qemu -accel, "tcg,thread=single")
    // That machine told from others of the same host name: its machine id
    // (or, without one, its boot id) hashed for this program, as systemd
    // makes an application's own id, so that the id itself is never shown.
    std::string machine_id;
    std::string report_version, date;
};

// How a platform's host was built, as its build recorded it beside the host.
struct build_record {
    std::string compiler, flags, sysroot;
};

struct platform {
    std::string name;
    std::vector<std::string> command;  // an optional wrapper, then the host
    std::string unavailable;           // why it cannot run here; empty when it can
    identity where;
    // "C libraries", "architectures", "emulators", "checkers", ...: how the
    // HTML board groups platforms; may be empty.
    std::string family = {};
    // How its runs are run: "host", on this machine (under its wrapper),
    // or "kernel", in the guest of a kernel scripts/boot-kernel boots.
    std::string kind = "host";
    // A kernel's guest: the command that boots it from the machine that
    // booted it (scripts/boot-kernel ... NAME BUILD), which takes the
    // guest report's options after it; empty when not known.
    std::vector<std::string> booted_by = {};
    // A platforms file's emulator_version: the command whose first line
    // says the version of what the host runs under, where the wrapper
    // itself cannot be asked (a script); empty: the wrapper is asked.
    std::vector<std::string> emulator_asked_by = {};
    // A platform of a plan that no report merged had (a shard's that did
    // not come): shown as not run, and made anew by every merge from the
    // plans, never read back as a platform that was run.
    bool planned = false;
    build_record build{};
    double cpu = 1;      // the share of a run's time it keeps a core busy
    double seconds = 0;  // about how long a run takes there; 0: not said
    // Read back from a report (merge): its runs ran elsewhere, in
    // `directory`, the scenarios that load the module by `loaded_command`
    // (the host's -dl twin in place), as that report recorded them; an
    // older report that recorded neither gives no command to reproduce.
    bool read_back = false;
    std::string directory = {};
    std::vector<std::string> loaded_command = {};
};

// What a report was asked to be part of: the platforms given, in their
// file's order, each with the shard of scripts/matrix --shard K/N it was
// dealt to (shard 1 of 1 unsharded), and the shards whose reports it holds,
// so that a merge knows what did not come.
struct plan {
    std::vector<std::string> platforms;
    std::vector<unsigned> shard_of;  // of each platform, from 1
    unsigned shards = 1;
    std::vector<unsigned> reported;  // ascending

    bool same_plan(const plan &other) const {
        return platforms == other.platforms && shard_of == other.shard_of && shards == other.shards;
    }
};

// known: a known findings file of what the runs found (cancelexit known).
enum class format { text, json, tap, markdown, junit, html, known };

// --color: auto takes it from the terminal and FORCE_COLOR or NO_COLOR.
enum class colour { automatic, always, never };

struct options {
    std::vector<platform> platforms;
    std::vector<const scenario *> chosen;
    std::chrono::milliseconds timeout{10000};
    // Runs at once in cores' worth, each run counted as its platform's cpu
    // share of a core; 0: default_jobs() (see cores.h).
    double jobs = 0;
    unsigned repeat = 1;
    size_t keep = default_keep;  // bytes kept of each output stream of a run
    format output = format::text;
    int tap_version = 13;  // what prove and most consumers read; 14 on request
    std::string json_file;  // also write the JSON report here
    bool backtrace = false;  // gdb's backtraces of hung and crashed runs
    int verbosity = 0;       // -1: the table and the summary alone; 1: every run that did not pass
    std::string known_file;  // --known: the known findings, read into `known`
    std::vector<known_finding> known;
    // Every platform name the report knows of: its platforms files' whole
    // (what --only left out too) and the rest of its platforms; a known
    // finding that names none of them is a slip.
    std::vector<std::string> named_platforms;
    bool strict_known = false;  // a known finding that is gone, or a platform that did not run, fails the report too
    std::vector<std::string> allow_missing;  // globs: platforms --strict-known lets not run
    bool progress = false;  // --progress: a line now and then on stderr, as in a CI log
    colour colours = colour::automatic;
    bool until_fail = false;    // a cell's repeats stop at its first run that did not pass
    std::string repro_dir;      // --repro: a reproducer of each failing group written here
    bool failfast = false;   // no run started after one did not pass
    bool list = false, help = false, version = false;
    bool cores = false;  // --cores: print the cores the report may use, and exit
    std::string preparation;  // --prepare: the steps the platforms of a file need
    // The kernels of the platforms files, which scripts/matrix boots: each
    // one's name and file.
    std::vector<std::pair<std::string, std::string>> kernels;
    size_t reports = 0;  // merge and known: the reports read
    // merge: the plans of the reports read (see plan); a run's is its own
    // platforms, one shard.
    std::vector<plan> plans;

    // Every run: each scenario `repeat` times on each platform that can run,
    // once on each that cannot.
    uint64_t runs() const;
};

struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "0.1.0 (commit 1a2b3c4d5e6f)": the report's version, and the commit it
// was built from when its build could tell (see cmake/commit.cmake).
std::string report_version();

// The platform named after this C library, its version and the architecture,
// whose host is the one built beside the running program.
platform native_platform();

// Whether the platform's host runs on another machine, through ssh (or
// cancelexit-remote): its host's path is that machine's, and ssh's own
// status 255 is the connection failing, not the host.
bool is_remote(const platform &p);

struct run_record {
    const platform *where;
    const scenario *what;
    unsigned run;  // from 1
    child_result result;
    judgement verdict;
    bool ran = true;  // false for a platform that is unavailable
};

// Throws spawn_error naming the platform when a host cannot be started.
void check_hosts_start(const std::vector<platform> &platforms);

// Each platform whose host cannot be started (its program, or its host, is
// not an executable file) becomes one that did not run, with why: the
// others still run.
void mark_platforms_that_cannot_start(std::vector<platform> &platforms);

// The command line that runs one scenario on one platform: the platform's
// command, or its loaded command, and the scenario's name, with the run's
// marks where the host runs elsewhere.
std::vector<std::string> command_for(const platform &p, const scenario &s, const run_marks &marks = {});
// The command that runs the scenarios that load the module themselves: the
// host's -dl twin in place of the host, where there is one.
std::vector<std::string> loaded_command_of(const platform &p);

// Runs every run, in parallel, and hands each record to `each` as it ends
// (one at a time, in the order they end), then forgets it; progress(done,
// total) follows. Throws spawn_error when a host cannot be started, or the
// report reached its own limits.
void run_all(const options &o, const std::function<void(const run_record &)> &each,
             const std::function<void(uint64_t, uint64_t)> &progress = {});

// Fills in each platform's identity, asking every host at once.
void identify(std::vector<platform> &platforms, std::chrono::milliseconds timeout);

// The report's exit status.
inline constexpr int all_held = 0, some_failed = 1, cannot_run = 2;

}  // namespace cancelexit
