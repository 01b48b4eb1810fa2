// The options the stages read: which platforms and scenarios to run, how,
// and what to make of the runs.
#pragma once

#include "model/known_finding.h"
#include "model/platform.h"
#include "model/run.h"
#include "model/scenario.h"

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace cancelexit {

// known: a known findings file of what the runs found (cancelexit known).
enum class format { text, json, tap, markdown, junit, html, known };

// --color: auto takes it from the terminal and FORCE_COLOR or NO_COLOR.
enum class colour { automatic, always, never };

// The most runs the report keeps going at once, whatever their shares of a
// core: -j's largest.
inline constexpr unsigned most_jobs = 1000;

struct options {
    std::vector<platform> platforms;
    std::vector<const scenario *> chosen;
    std::chrono::milliseconds timeout{10000};
    // Runs at once in cores' worth, each run counted as its platform's cpu
    // share of a core, at most most_jobs; 0: default_jobs() (see cores.h).
    double jobs = 0;
    unsigned repeat = 1;
    size_t capture = default_capture;  // --capture: bytes kept of each output stream of a run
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

}  // namespace cancelexit
