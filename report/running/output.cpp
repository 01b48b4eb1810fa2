/*
 * Collects a child's two output streams through poll, keeping only the beginning and end of each,
 * so memory stays bounded however much is written. Given a child, read_until returns true once
 * that child has ended, perhaps with output still unread; given 0, it drains the streams until
 * both close, the report is stopped or time is up, and returns false.
 */
#include "running/child.h"
#include "running/output.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cancelexit {
namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool has_ended(pid_t pid) {
    // Zeroed because waitid also returns 0 when nothing has ended, leaving si_pid 0; WNOWAIT
    // leaves the child to be reaped later.
    siginfo_t info{};
    return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Takes what is there; false at end of file (EIO from a terminal whose other
// side is gone counts as that).
bool take(int from, head_and_tail &into) {
    char buf[65536];
    ssize_t n = read(from, buf, sizeof buf);
    if (n > 0) {
        into.add(buf, static_cast<size_t>(n));
        return true;
    }
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

int ms_until(clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

}  // namespace

head_and_tail::head_and_tail(size_t most) : half_(std::max<size_t>(most / 2, 1)) {}

void head_and_tail::add(const char *bytes, size_t n) {
    bytes_ += n;
    // With half_ 5 and 3 bytes in the head, 4 new ones split into 2 for the head and 2 for the
    // tail.
    size_t to_head = std::min(n, half_ - std::min(half_, head_.size()));
    head_.append(bytes, to_head);
    tail_.append(bytes + to_head, n - to_head);
    // Trimmed only past twice half_, so that small appends don't each shift the whole tail.
    if (tail_.size() > 2 * half_)
        tail_.erase(0, tail_.size() - half_);
}

void head_and_tail::into(std::string &text, capture &captured) {
    if (tail_.size() > half_)
        tail_.erase(0, tail_.size() - half_);
    captured.bytes = bytes_;
    // Where bytes were dropped, the gap lies here; bytes_ less the text's length is its size.
    captured.at = head_.size();
    text = head_ + tail_;
}

bool watched::read_until(clock::time_point until, pid_t child) {
    // While a descriptor tells the child's end, a stream not yet eager stays out of poll and is
    // read only by look().
    const bool lazy = child && ended.n >= 0;
    while (clock::now() < until && (child || (streams_open() && !stopped()))) {
        const bool polled[2] = {open[0] && (!lazy || eager[0]), open[1] && (!lazy || eager[1])};
        // poll skips negative descriptors, so each entry keeps its place.
        pollfd fds[3] = {{polled[0] ? streams[0]->n : -1, POLLIN, 0},
                         {polled[1] ? streams[1]->n : -1, POLLIN, 0},
                         {child ? ended.n : -1, POLLIN, 0}};
        int wait_ms = ms_until(until);
        if (lazy)
            wait_ms = std::min(wait_ms, ms_until(next_look));
        // Without that descriptor, has_ended must be asked every 5 ms.
        if (child && ended.n < 0)
            wait_ms = std::min(wait_ms, 5);
        if (!child)
            wait_ms = std::min(wait_ms, 50);
        if (poll(fds, 3, wait_ms) < 0 && errno != EINTR)
            spawn_failed("poll", errno);
        for (int i = 0; i < 2; ++i) {
            const short seen = polled[i] ? fds[i].revents : 0;
            // Hung up with nothing left: its end is seen without a read.
            if (seen & POLLIN)
                open[i] = take(fds[i].fd, *captured[i]);
            else if (seen & (POLLHUP | POLLERR | POLLNVAL))
                open[i] = false;
        }
        if (child && (ended.n >= 0 ? (fds[2].revents & POLLIN) != 0 : has_ended(child)))
            return true;
        if (lazy && clock::now() >= next_look) {
            look();
            next_look = clock::now() + look_every;
        }
    }
    return false;
}

void watched::look() {
    for (int i = 0; i < 2; ++i) {
        if (!open[i] || eager[i])
            continue;
        const uint64_t before = captured[i]->bytes();
        for (pollfd there{streams[i]->n, POLLIN, 0}; open[i] && poll(&there, 1, 0) > 0; there.revents = 0)
            open[i] = (there.revents & POLLIN) ? take(there.fd, *captured[i]) : false;
        // Once eager, a stream wakes poll itself from then on.
        eager[i] = captured[i]->bytes() - before >= eager_from;
    }
}

}  // namespace cancelexit
