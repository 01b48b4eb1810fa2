// Starting a child: the channels its output goes through, and the child
// itself, started by clone on its thread's own stack, with nothing of the
// report's but what it is given, in the hosts' namespaces when it is a host
// (see sandbox.h).
#pragma once

#include "model/run.h"

#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace cancelexit {

struct fd {
    int n = -1;
    fd() = default;
    explicit fd(int n) : n(n) {}
    fd(fd &&o) noexcept : n(o.n) { o.n = -1; }
    fd &operator=(fd &&o) noexcept {
        std::swap(n, o.n);
        return *this;
    }
    ~fd() {
        if (n >= 0)
            close(n);
    }
};

// Throws spawn_error: `what` failed with `error`.
[[noreturn]] void spawn_failed(const std::string &what, int error);

// The child's end and the parent's end of one output channel.
struct channel {
    fd child, parent;
};
channel make_pipe();
// Raw output, so that the bytes read back are the bytes written (no \r\n).
channel make_terminal();

struct spawned {
    pid_t pid;
    fd ended;  // readable once it has ended; -1 where the kernel gives none
};

// Starts `words` (the first looked up in PATH) with stdout `out` and stderr
// `err`, its environment this process's with the run's marks, asked for its
// start mark when `start_mark`; a host when `host`. Throws spawn_error.
spawned spawn(const std::vector<std::string> &words, int out, int err, const run_marks &marks, bool start_mark,
              bool host);

}  // namespace cancelexit
