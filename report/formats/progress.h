// Progress while the runs go on, on stderr: a live line on a terminal, and
// a line now and then in a log (a CI job's), where a live line would be
// thousands of lines of carriage returns.
#pragma once

#include "tally.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace cancelexit {

// How long the runs not yet done will take, from how long each platform's
// runs took so far. The slowest platforms' runs start first, so that the
// runs done are no sample of those left: each platform's runs left are
// counted at its own mean (a platform with none done yet at the seconds its
// platforms file says, else at the fastest mean of those measured), and
// the work they come to is done at the rate, in cores, the runs so far were.
class time_estimate {
  public:
    explicit time_estimate(const options &o);
    // A run ended (under run_all's lock, as its record is handed on).
    void add(const run_record &r);
    // The time left at `elapsed`; none before a run that ran is done.
    std::optional<std::chrono::milliseconds> left(std::chrono::milliseconds elapsed) const;

  private:
    struct runs_of {
        const platform *p;
        uint64_t left = 0, done = 0;
        double seconds = 0;  // of the runs done
    };
    std::vector<runs_of> platforms_;
};

// "7888/160000 runs, 4.9%, 0:12 elapsed, 3:52 left, 3 did not pass"; the
// time left only when it is known.
std::string progress_text(uint64_t done, uint64_t total, std::chrono::milliseconds elapsed,
                          std::optional<std::chrono::milliseconds> left, uint64_t not_passed);

// "0:12", "1:02:03".
std::string clock_time(std::chrono::milliseconds elapsed);

// "about 40 s", "about 2 min", "about 1 h 5 min": what is left, as a log
// reader takes it in at a glance.
std::string about(std::chrono::milliseconds left);

// "7888/160000 runs, 3 findings (1 new), 4:10 elapsed, about 2 min left": a
// finding is a group of runs of a platform that did not pass alike.
std::string log_text(uint64_t done, uint64_t total, std::chrono::milliseconds elapsed,
                     std::optional<std::chrono::milliseconds> left, const tally &t);

// Whether the report runs where progress goes to a log: stderr is not a
// terminal, and --progress was given or CI is set (to anything but "",
// "0" or "false", as CI systems set it).
bool progress_for_a_log(bool asked);

class progress_line {
  public:
    // Draws on stderr, at most a few times a second, cut to the terminal's
    // width so that it never wraps; wiped at the end.
    void show(uint64_t done, uint64_t total, const time_estimate &left, uint64_t not_passed);

  private:
    using clock = std::chrono::steady_clock;
    clock::time_point started_ = clock::now(), drawn_{};
};

class progress_log {
  public:
    using clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds every{30};

    explicit progress_log(clock::time_point started = clock::now()) : started_(started), written_(started) {}
    // A line on stderr when `every` has passed since the last one (or the
    // start); none once every run is done.
    void show(uint64_t done, uint64_t total, const time_estimate &left, const tally &t, clock::time_point now = clock::now());
    // The line due at `now`, or "" when none is.
    std::string due(uint64_t done, uint64_t total, const time_estimate &left, const tally &t, clock::time_point now);

  private:
    clock::time_point started_, written_;
};

}  // namespace cancelexit
