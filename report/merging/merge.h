// Many JSON reports, from one machine or many, merged into one report in
// any format (cancelexit merge, and cancelexit known).
#pragma once

#include "model/options.h"

#include <atomic>
#include <string>
#include <vector>

namespace cancelexit {

// Reads every report, checks it whole, and writes the report of them all
// as `o` asks; the exit status, as a run's. `stopped` is the stop signal
// received, 0 until one is.
int merge_reports(options o, const std::vector<std::string> &reports, const std::atomic<int> &stopped);

}  // namespace cancelexit
