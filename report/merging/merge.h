// cancelexit merge REPORT.json...
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace cancelexit {

// The arguments after "merge"; the exit status. `stopped` is the stop
// signal received, 0 until one is.
int merge_main(const std::vector<std::string> &args, const std::atomic<int> &stopped);

}  // namespace cancelexit
