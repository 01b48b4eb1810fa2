// One JSON report read as merge reads it: streamed, a result at a time,
// each checked field by field, so that memory does not grow with the
// report and no file, however made, crashes or blocks the reader.
#pragma once

#include "output.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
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

struct report_file {
    std::string path;
    std::vector<platform> platforms;  // as the report describes them
    uint64_t fingerprint = 0;         // of its bytes: the same for the same report given twice
};

// A result as the run it was, its `where` left null and `ran` true.
run_record record_of(const std::string &path, size_t index, const nlohmann::json &result);

// The name of the platform a result is of.
std::string result_platform(const std::string &path, size_t index, const nlohmann::json &result);

// Reads the report at `path`, handing each result (checked to be an object)
// to `each` and forgetting it, then checks the rest. Throws bad_report, or
// stopped_reading when `stopped` becomes non-zero.
report_file read_report(const std::string &path, const std::function<void(const nlohmann::json &, size_t)> &each,
                        const std::atomic<int> &stopped);

}  // namespace cancelexit
