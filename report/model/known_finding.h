// A known finding, as a known findings file gives it (see judging/known.h,
// which reads them).
#pragma once

#include "model/verdict.h"

#include <string>

namespace cancelexit {

struct known_finding {
    std::string platform;  // a name or a glob
    std::string scenario;
    verdict v;
    bool flaky = false;
    std::string reason;
    unsigned line = 0;  // where it is in its file
};

}  // namespace cancelexit
