// The one line that names a fault: what a maintainer pastes into a bug
// report, and what runs that failed alike are told apart by.
#pragma once

#include <string>
#include <string_view>

namespace cancelexit {

// The checker's own headline in a run's stderr: a sanitizer's SUMMARY: or
// ERROR: line (UBSan's "runtime error:"), valgrind's first error line,
// qemu's "uncaught target signal", a C library's abort message; failing
// those, the first and last lines of stderr; with no stderr at all,
// `otherwise` (the verdict's reason).
std::string headline_of(std::string_view err, const std::string &otherwise);

// A line as runs that failed alike share it: addresses (0x and hex digits),
// process and thread ids left out, so that "==123==" and "==456==", or
// "pc=0x55ed..." and "pc=0x5601...", read the same.
std::string normalised(std::string_view line);

}  // namespace cancelexit
