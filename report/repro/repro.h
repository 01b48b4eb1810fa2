// A standalone reproducer of one scenario on one platform, for an upstream
// bug report: the module's source, a plain C host of that scenario, a
// build.sh with the compiler, flags and sysroot of the platform's build, a
// run.sh with its wrapper, and a README with what was expected and what
// came.
#pragma once

#include "tally.h"

#include <atomic>

namespace cancelexit {

// What the report saw of the scenario on the platform, for the README.
struct seen {
    std::string verdict, headline;  // of the runs reproduced (their first)
    std::string details;            // their lines in the text report ("  got:      SIGSEGV, stdout \"\"")
    uint64_t runs = 1;   // of the scenario on the platform
    uint64_t alike = 1;  // of those, the runs reproduced
    std::string rate;    // "crash 60% (42-75%)" when the runs came out differently
};

// Writes the reproducer as the new folder `dir` (see new_folder.h); false
// when the name is taken. Throws std::runtime_error naming what could not
// be written.
bool write_reproducer(const std::string &dir, const platform &p, const scenario &s, const seen &what);

// --repro DIR: a reproducer of each group of runs that failed, hung or
// crashed alike, in a folder of its own in DIR: PLATFORM-SCENARIO (its first
// scenario), PLATFORM-SCENARIO-2 when that is taken, and so on; the folders
// named on standard error.
void write_reproducers(const std::string &dir, const tally &t);

// Whether write_reproducers can write in `dir` (made when it is not there):
// throws std::runtime_error saying why not, before any run.
void check_reproducers_can_go_in(const std::string &dir);

// cancelexit repro [-p NAME=COMMAND]... [-t SECONDS] [-r RUNS] PLATFORM SCENARIO DIR:
// runs the scenario on the platform and writes its reproducer as DIR, a
// new folder (or an empty one). `stopped` is the stop signal received, 0
// until one is: stopped, it writes nothing and exits 128+N.
int repro_main(const std::vector<std::string> &args, const std::atomic<int> &stopped);

}  // namespace cancelexit
