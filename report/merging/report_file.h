// One JSON report read as merge reads it: streamed a piece at a time, each
// result checked field by field, handed on and forgotten, anything merge
// does not read skipped as it streams past, so that memory does not grow
// with the report and no file, however made, crashes or blocks the reader.
#pragma once

#include "output.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace cancelexit {

// A report that cannot be merged; the message names the file and the field.
struct bad_report : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Stopped by this signal while reading.
struct stopped_reading {
    int signal;
};

// The largest report merge reads, and the deepest nesting in one (the
// report itself nests five levels).
inline constexpr uint64_t most_report_bytes = uint64_t(2) << 30;
inline constexpr int most_report_depth = 64;
inline constexpr const char *most_report_size_text = "2 GiB";

// A result as a report holds it: the run (its `where` left null, `ran`
// true) and the name of the platform it ran on.
struct read_result {
    run_record record;
    std::string platform;
};

struct report_file {
    std::string path;
    std::vector<platform> platforms;  // as the report describes them, read back
    // Every platform it was given, those --only left out too (see
    // options::named_platforms); none in a report written before it said.
    std::vector<std::string> given_platforms;
    // The plans it was part of (see plan); none in a report written before
    // it said.
    std::vector<plan> plans;
    // Of what merge reads of it (its platforms, machines, dates and
    // results), however it is formatted: the same for the same report.
    uint64_t fingerprint = 0;
};

// Reads the report at `path`, handing each result to `each` (which may
// complete its record) and forgetting it, and checks the rest. Throws
// bad_report, stopped_reading when `stopped` becomes non-zero, or
// std::runtime_error when memory runs out.
report_file read_report(const std::string &path, const std::function<void(read_result &, size_t)> &each,
                        const std::atomic<int> &stopped);

}  // namespace cancelexit
