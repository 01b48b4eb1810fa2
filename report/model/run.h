// One run of a scenario on a platform: what its host did, as the report
// collected it, and its record with the verdict.
#pragma once

#include "model/diagnosis.h"
#include "model/platform.h"
#include "model/scenario.h"
#include "model/verdict.h"

#include <cstdint>
#include <string>

namespace cancelexit {

enum class ending { exited, signalled, timed_out };

// How much of one output stream was kept (--capture): all of it, or when
// more came than the limit, its head and its tail, the middle left out at
// `at`.
struct capture {
    uint64_t bytes = 0;  // how many came in all
    size_t at = 0;       // where in the text the middle is missing, when truncated
};

// What tells a run's own processes and lines apart from anything else: drawn
// for the report, numbered for the run.
struct run_marks {
    // In the run's environment, as CANCELEXIT_RUN and as the start mark the
    // host writes (see scenarios.h).
    std::string run;
    // Given to cancelexit-remote alone, for its own last line: never to the host.
    std::string remote;
};

struct child_result {
    ending how = ending::exited;
    int status = 0;  // when exited
    int signal = 0;  // when signalled
    std::string out;
    std::string err;
    capture out_capture, err_capture;
    double seconds = 0;
    diagnosis diag;  // taken when the time was up, before the kill
    run_marks marks;
};

inline bool truncated(const std::string &text, const capture &captured) { return captured.bytes > text.size(); }

// "SIGSEGV" for SIGSEGV.
std::string signal_name(int signal);

// The bytes kept of each output stream of a run unless --capture says.
inline constexpr size_t default_capture = 1 << 20;

struct run_record {
    const platform *where;
    const struct scenario *scenario;
    unsigned run;  // from 1
    child_result result;
    judgement judged;
    bool ran = true;  // false for a platform that is unavailable
};

}  // namespace cancelexit
