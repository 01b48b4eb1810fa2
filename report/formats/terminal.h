// What the terminal the report writes to can show.
#pragma once

#include "model/options.h"

#include <cstddef>
#include <string_view>

namespace cancelexit {

// Whether stderr (or stdout) is a terminal that can take colours and line
// clearing: not when TERM is unset or dumb.
bool capable_terminal(int fd);

// Whether the table gets colours: as --color says; with auto, as
// FORCE_COLOR says when set (but to 0 or false: no colour), else none when
// NO_COLOR is set, else when fd is a terminal that shows them.
bool colour_wanted(colour c, int fd);

// How many columns the terminal at fd has; 80 when it does not say.
size_t columns_of(int fd);

// Clears the line a progress line was drawn on, however the terminal can:
// with spaces on one that cannot clear a line, as many as fit in a row.
void wipe_line(int fd);

}  // namespace cancelexit
