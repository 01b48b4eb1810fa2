// A list of known findings: what a platform is known to do where it differs
// from what a correct platform gives, so that a report tells a known
// finding from a new one, and notices one that is gone.
//
// One finding a line: PLATFORM SCENARIO VERDICT [flaky] REASON..., separated
// by spaces; the reason (the rest of the line) says why, for the reader.
// PLATFORM may be a shell glob (glibc-*), and names the platform on every
// machine of a merge, which qualifies a name many machines share
// (NAME@HOST#ID): one line serves them all. A flaky finding (one that only some runs
// give) is not gone unless enough runs were made without it to bound its
// rate (see runs_to_call_flaky_gone). Blank lines and lines starting with
// '#' are comments.
#pragma once

#include "model/known_finding.h"
#include "model/verdict.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cancelexit {

// The largest known findings file read: they are read whole.
inline constexpr uint64_t most_known_bytes = uint64_t(16) << 20;

// Whether the entry names this platform: its name, or the name it has
// before a merge's @HOST or #ID.
bool names(const known_finding &k, const std::string &platform);

// The entry that lists this verdict of this platform's scenario; null when
// none does.
const known_finding *listed(const std::vector<known_finding> &known, const std::string &platform,
                            std::string_view scenario, verdict v);

// How many runs without a flaky finding's verdict make it gone: the fewest
// that bound its rate below 1% (the 95% Wilson interval of none in them).
uint64_t runs_to_call_flaky_gone();

// Reads a regular file of at most most_known_bytes, opened without
// blocking. Throws std::runtime_error naming the file (and the line) of
// what it cannot read.
std::vector<known_finding> read_known(const std::string &path);

}  // namespace cancelexit
