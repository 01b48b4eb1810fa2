// What the handlers of the options (option_handlers.cpp) and the reading of a
// command line (command_line.cpp) share: the state of a parse, and the
// checks of its values.
#pragma once

#include "cli/command_line.h"
#include "running/platforms_file.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cancelexit {

// What the options read so far have said, and what only all of them
// together decide: the time limit, the platforms and scenarios chosen.
struct parsing {
    command which = command::run;
    options o;
    double seconds = 10;
    bool platforms_named = false, prepare = false;
    std::string scenario_patterns, platform_patterns;
    std::vector<file_platform> from_file;
    std::vector<std::string> files;  // the platforms files, as named
};

// A positive number, all of `text`; none otherwise.
std::optional<double> positive_number(std::string_view text);

// Whether a time limit of one run is within what the clock can count.
bool limit_in_range(double seconds);

// The option of that long name.
const option_spec &option_named(std::string_view name);

}  // namespace cancelexit
