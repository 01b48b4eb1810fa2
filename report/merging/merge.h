// cancelexit merge REPORT.json...
#pragma once

#include <string>
#include <vector>

namespace cancelexit {

// The arguments after "merge"; the exit status.
int merge_main(const std::vector<std::string> &args);

}  // namespace cancelexit
