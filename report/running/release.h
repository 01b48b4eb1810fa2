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

// Where the program the host runs under is in a command: the first word
// past env and the words env takes (its options and NAME=VALUE); the
// command's size when the host runs under nothing else.
size_t wrapper_at(const std::vector<std::string> &command);

// The version of what the host runs under, as the first line with a digit
// that `asked` prints (a platforms file's emulator_version), or, when
// nothing is given, that the wrapper itself prints for --version: a
// program (qemu under any name, valgrind, runsc, ...), but no script, which
// may take --version for anything; "" when there is no wrapper or it
// cannot be asked.
std::string emulator_version(const std::vector<std::string> &command, const std::vector<std::string> &asked,
                             std::chrono::milliseconds timeout);

// The file a program asks to be loaded by (its PT_INTERP); "" when none.
std::string interpreter_of(const std::string &program);

}  // namespace cancelexit
