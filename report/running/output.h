// A child's output, read while it runs and to its end after: the head and
// the tail of each stream, as much as --capture keeps.
#pragma once

#include "model/run.h"
#include "running/spawn.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace cancelexit {

// The head and the tail of a stream, `most` bytes at most in all: what
// --capture keeps of it.
class head_and_tail {
  public:
    explicit head_and_tail(size_t most);
    void add(const char *bytes, size_t n);
    void into(std::string &text, capture &captured);

  private:
    size_t half_;
    std::string head_, tail_;
    uint64_t bytes_ = 0;
};

// A child's output streams and its end, read together.
struct watched {
    fd *streams[2];
    head_and_tail *captured[2];
    bool open[2] = {true, true};
    fd ended;

    bool streams_open() const { return open[0] || open[1]; }

    // Reads what comes until `until` or, with `child` not null, until the
    // child has ended; true when it has.
    // What is left after a stop is never shown: it is not waited for.
    bool read_until(std::chrono::steady_clock::time_point until, pid_t child);
};

}  // namespace cancelexit
