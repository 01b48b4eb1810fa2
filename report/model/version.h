// The report's own version.
#pragma once

#include <string>

namespace cancelexit {

// "0.1.0 (commit 1a2b3c4d5e6f)": the report's version, and the commit it
// was built from when its build could tell (see cmake/commit.cmake).
std::string report_version();

}  // namespace cancelexit
