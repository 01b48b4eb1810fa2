// The live progress line on a terminal: how many runs are done of how many,
// how long it has taken and is likely to take, and how many did not pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace cancelexit {

// "7888/160000 runs, 4.9%, 0:12 elapsed, 3:52 left, 3 did not pass"; the
// time left only once a run is done.
std::string progress_text(uint64_t done, uint64_t total, std::chrono::milliseconds elapsed, uint64_t not_passed);

// "0:12", "1:02:03".
std::string clock_time(std::chrono::milliseconds elapsed);

class progress_line {
  public:
    // Draws on stderr, at most a few times a second; wiped at the end.
    void show(uint64_t done, uint64_t total, uint64_t not_passed);

  private:
    using clock = std::chrono::steady_clock;
    clock::time_point started_ = clock::now(), drawn_{};
};

}  // namespace cancelexit
