// A list of known findings: what a platform is known to do where it differs
// from what a correct platform gives, so that a report tells a known
// finding from a new one, and notices one that is gone.
//
// One finding a line: PLATFORM SCENARIO VERDICT REASON..., separated by
// spaces; the reason (the rest of the line) says why, for the reader.
// Blank lines and lines starting with '#' are comments.
#pragma once

#include "judge.h"

#include <string>
#include <vector>

namespace cancelexit {

struct known_finding {
    std::string platform, scenario;
    verdict v;
    std::string reason;
};

// Throws std::runtime_error naming the file and line of what it cannot read.
std::vector<known_finding> read_known(const std::string &path);

}  // namespace cancelexit
