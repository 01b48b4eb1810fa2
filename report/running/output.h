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
    uint64_t bytes() const { return bytes_; }

  private:
    size_t half_;
    std::string head_, tail_;
    uint64_t bytes_ = 0;
};

// A child's output streams and its end, read together. While the child
// runs, a stream is read when its child has ended and at a look every
// `look_every`, not as it comes: a host's few lines (its start mark among
// them) would wake this thread for each. A look that finds a page or more
// there (a pipe holds 64 KB, at least a page when pipes run short) makes
// the stream one read as it comes from then on: a chatty host waits on a
// full pipe at most once, for less than a look's interval, and loses
// nothing. Streams that are `eager` from the start (a terminal's, whose
// buffer is small, or all where the kernel gives no descriptor for the
// child's end) are read as they come.
struct watched {
    static constexpr std::chrono::milliseconds look_every{20};
    static constexpr size_t eager_from = 4096;

    fd *streams[2];
    head_and_tail *captured[2];
    bool eager[2];
    fd ended;
    std::chrono::steady_clock::time_point next_look;
    bool open[2] = {true, true};

    bool streams_open() const { return open[0] || open[1]; }

    // Reads what comes until `until` or, with `child` not null, until the
    // child has ended; true when it has.
    // What is left after a stop is never shown: it is not waited for.
    bool read_until(std::chrono::steady_clock::time_point until, pid_t child);

  private:
    // Reads what the streams that are not eager hold now, without waiting.
    void look();
};

}  // namespace cancelexit
