// Runs one command as a child in a process group of its own and collects what
// it did, within a time limit.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace cancelexit {

enum class ending { exited, signalled, timed_out };

// Where the child's standard output goes: a pipe, or a pseudo-terminal (the
// C library then buffers it by line, as on a user's terminal).
enum class output_to { pipe, terminal };

struct child_result {
    ending how = ending::exited;
    int status = 0;  // when exited
    int signal = 0;  // when signalled
    std::string out;
    std::string err;
    double seconds = 0;
};

// The command could not be started at all.
struct spawn_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Started without a shell (the first word is looked up in PATH), standard
// input /dev/null. When the child ends or the time is up, its whole process
// group is killed, so that nothing it started is left running.
child_result run_child(const std::vector<std::string> &argv, std::chrono::milliseconds timeout,
                       output_to out = output_to::pipe);

// "SIGSEGV" for SIGSEGV.
std::string signal_name(int signal);

}  // namespace cancelexit
