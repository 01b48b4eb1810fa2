// A reproducer's host: one scenario of the probe as a plain C program, with
// an interposer of its own only where the scenario needs a call refused.
#pragma once

#include "model/scenario.h"

#include <string>

namespace cancelexit {

// The C source of a host that runs `s` alone.
std::string host_source(const scenario &s);

}  // namespace cancelexit
