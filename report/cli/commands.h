// The commands besides the run, each command line read here and its work
// done by its stage: merge and known (merging/), repro (repro/).
#pragma once

#include "cli/command_line.h"

#include <atomic>
#include <string>
#include <vector>

namespace cancelexit {

// The arguments after "merge" (or "known", which lists what the reports
// found as known findings); the exit status. `stopped` is the stop signal
// received, 0 until one is.
int merge_command(const std::vector<std::string> &args, const std::atomic<int> &stopped, command c = command::merge);

// The arguments after "repro"; the exit status.
int repro_command(const std::vector<std::string> &args, const std::atomic<int> &stopped);

}  // namespace cancelexit
