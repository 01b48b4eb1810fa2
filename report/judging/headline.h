// The one line that names a fault: what a maintainer pastes into a bug
// report, and what runs that failed alike are told apart by.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cancelexit {

// A headline is one line of at most this many bytes: a longer one is cut
// there (at a character's start) and ends in "...", so that a host's
// endless line neither fills the report nor keeps runs alike apart.
inline constexpr size_t most_headline_bytes = 256;

// The line cut to `most` bytes, "..." included, when it is longer.
std::string shortened(std::string_view line, size_t most = most_headline_bytes);

// The checker's own headline in a run's stderr: a sanitizer's SUMMARY: or
// ERROR: line (UBSan's "runtime error:"), valgrind's first error line,
// qemu's "uncaught target signal", a C library's abort message; failing
// those, the first and last lines of stderr; with no stderr at all,
// `otherwise` (the verdict's reason). Only the first 4 KiB of a line are
// looked at, so what it gives is at most 4 KiB: shortened, it is the
// headline shown; normalised, then shortened, the one runs are grouped by.
std::string headline_of(std::string_view err, const std::string &otherwise);

// The headline of a sanitizer runtime's own report in a run's stderr (its
// SUMMARY: or ERROR: line, UBSan's "runtime error:", LeakSanitizer's fatal
// error), as headline_of gives it; empty when stderr holds none.
std::string sanitizer_report(std::string_view err);

// A line as runs that failed alike share it: addresses (0x and hex digits),
// process and thread ids left out, so that "==123==" and "==456==", or
// "pc=0x55ed..." and "pc=0x5601...", read the same.
std::string normalised(std::string_view line);

}  // namespace cancelexit
