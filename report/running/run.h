// Every run of the report, in parallel: each scenario on each platform, the
// runs' commands, and the platforms that cannot start.
#pragma once

#include "model/options.h"
#include "model/run.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cancelexit {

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

// How a run is judged once its result is in, by the stage above that
// judges (judging/judge.h gives it): its verdict written into the record,
// and whether that verdict stops every run not yet started (--failfast).
struct run_judge {
    void (*judge)(run_record &r);
    bool (*stops)(const options &o, const run_record &r);
};

// Runs every run, in parallel, judges it and hands its record to `each` as
// it ends (one at a time, in the order they end), then forgets it;
// progress(done, total) follows. Throws spawn_error when a host cannot be
// started, or the report reached its own limits.
void run_all(const options &o, const run_judge &judging, const std::function<void(const run_record &)> &each,
             const std::function<void(uint64_t, uint64_t)> &progress = {});

}  // namespace cancelexit
