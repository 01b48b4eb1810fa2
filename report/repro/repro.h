// A standalone reproducer of one scenario on one platform, for an upstream
// bug report: the module's source, a plain C host of that scenario, a
// build.sh with the compiler, flags and sysroot of the platform's build, a
// run.sh with its wrapper, and a README with what was expected and what
// came.
#pragma once

#include "tally.h"

namespace cancelexit {

// What the report saw of the scenario on the platform, for the README.
struct seen {
    std::string verdict, headline, got;
};

// Writes the reproducer into dir (made when missing); throws
// std::runtime_error naming what could not be written.
void write_reproducer(const std::string &dir, const platform &p, const scenario &s, const seen &what);

// --repro DIR: a reproducer of each group of runs that failed, hung or
// crashed alike, in DIR/PLATFORM-SCENARIO (its first scenario); the folders
// named on standard error.
void write_reproducers(const std::string &dir, const tally &t);

// cancelexit repro [-p NAME=COMMAND]... [-t SECONDS] PLATFORM SCENARIO DIR:
// runs the scenario once on the platform and writes its reproducer.
int repro_main(const std::vector<std::string> &args);

}  // namespace cancelexit
