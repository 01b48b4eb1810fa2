// Shell words: a command line split into words as a shell would split it,
// without a shell (nothing is expanded or run), and words quoted so that a
// shell reads them back as they are.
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

// A word as a shell takes it back: as it is when plain, else in single quotes.
std::string shell_quoted(const std::string &word);

// "word 'two words'": the words quoted where needed, separated by spaces.
std::string shell_joined(const std::vector<std::string> &words);

// The command of a run as one line a shell takes back: the directory it
// ran in, standard input from /dev/null, the words quoted where needed.
std::string shell_line(const std::string &directory, const std::vector<std::string> &argv);

// This process's working directory; "." when it cannot be had.
std::string working_directory();

}  // namespace cancelexit
