// What the terminal and the locale the report writes to can show.
#pragma once

#include <string_view>

namespace cancelexit {

// Whether the locale (LC_ALL, else LC_CTYPE, else LANG) says UTF-8: only
// then does the report write anything but ASCII of its own.
bool utf8_locale();

// "…" in a UTF-8 locale, "..." otherwise.
std::string_view ellipsis();

// Whether stderr (or stdout) is a terminal that can take colours and line
// clearing: not when TERM is unset or dumb.
bool capable_terminal(int fd);

// Clears the line a progress line was drawn on, however the terminal can.
void wipe_line(int fd);

}  // namespace cancelexit
