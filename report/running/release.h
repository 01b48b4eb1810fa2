// What the report can learn of a platform's release beyond what its host
// says: the musl release (musl has no call that tells it; its loader
// prints it when run with no arguments) and the emulator's version.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace cancelexit {

// "1.2.3" for the musl that runs the platform's host, found as the loader
// or libc.so in its command, or as the host's ELF interpreter; "" when
// there is none or it cannot be asked.
std::string musl_release(const std::vector<std::string> &command, std::chrono::milliseconds timeout);

// The first line of `qemu-x86_64 --version`, `valgrind --version` or
// `runsc --version` for a command run under one; "" otherwise.
std::string emulator_version(const std::vector<std::string> &command, std::chrono::milliseconds timeout);

// The file a program asks to be loaded by (its PT_INTERP); "" when none.
std::string interpreter_of(const std::string &program);

}  // namespace cancelexit
