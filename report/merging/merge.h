// cancelexit merge REPORT.json...
#pragma once

#include "options.h"

#include <atomic>
#include <string>
#include <vector>

namespace cancelexit {

// The arguments after "merge" (or "known", which lists what the reports
// found as known findings); the exit status. `stopped` is the stop signal
// received, 0 until one is.
int merge_main(const std::vector<std::string> &args, const std::atomic<int> &stopped, command c = command::merge);

}  // namespace cancelexit
