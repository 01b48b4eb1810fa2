// Where a platform's runs ran, as every format that shows it says it: the
// host's C library and machine, the compiler that built the host, the
// emulator or checker it ran under, and the kernel and accelerator of the
// machine that ran it.
#pragma once

#include "model/platform.h"

#include <string>
#include <vector>

namespace cancelexit {

struct identity_part {
    std::string label;  // "C library", "machine", "compiler", "emulator", "kernel", "accelerator"
    std::string value;  // as the platform's identity has it; empty when not known
};

// Every part, in that order, known or not.
std::vector<identity_part> identity_parts(const identity &id);

// "C library glibc 2.36, machine x86_64, compiler gcc 12.2.0, ...": the
// parts that are known, on one line.
std::string identity_line(const identity &id);

}  // namespace cancelexit
