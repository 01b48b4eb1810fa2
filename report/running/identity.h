// Who a platform is: its host's C library, machine and compiler, what it
// runs under, and the machine and report that run it.
#pragma once

#include "model/platform.h"

#include <chrono>
#include <vector>

namespace cancelexit {

// Fills in each platform's identity, asking every host at once.
void identify(std::vector<platform> &platforms, std::chrono::milliseconds timeout);

}  // namespace cancelexit
