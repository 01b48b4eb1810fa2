// A command line split into words as a shell would split it, without a
// shell: nothing is expanded or run.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace cancelexit {

// Words separated by blanks; 'single quotes' keep everything, "double
// quotes" keep everything but \" \\ \$ \` (and \ line end, which is
// dropped), and a backslash outside quotes keeps the next character. None
// when a quote is not closed or the line ends in a lone backslash.
std::optional<std::vector<std::string>> shell_words(const std::string &line);

}  // namespace cancelexit
