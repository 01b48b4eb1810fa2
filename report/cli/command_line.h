// The program's commands and their options, each option one row of one
// table: the parser, --help, the near name of a mistyped option and the
// examples of the usage errors come from it, and a test holds the man
// page's SYNOPSIS and OPTIONS to it.
#pragma once

#include "model/options.h"

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cancelexit {

// Each command a bit, so that an option says which commands take it.
enum class command : unsigned { run = 1, merge = 2, repro = 4, known = 8 };

constexpr unsigned operator|(command a, command b) { return unsigned(a) | unsigned(b); }
constexpr unsigned operator|(unsigned a, command b) { return a | unsigned(b); }

struct command_spec {
    command which;
    std::string_view name;      // "merge"; "" for the run, which has no word of its own
    std::string_view operands;  // as its usage line shows them: "REPORT.json..."
    std::string_view taken;     // as its usage errors name them: "report files"
    std::string_view about;     // what it does, which --help fills into its lines
    std::string_view exit;      // its exit statuses, the same way
};

// What the options read so far have said (see parsing.h).
struct parsing;
struct option_spec;

// Takes an option's value into the parse, or throws usage_error saying what
// the option takes (see option_handlers.h).
using option_handler = void(parsing &, const option_spec &, const std::string &value);

struct option_spec {
    std::string_view name;     // "--timeout"
    std::string_view letter;   // "-t", or "" when it has none
    std::string_view value;    // "SECONDS"; "" for an option that takes none
    std::string_view example;  // "-t 5", shown by the usage errors
    std::string_view help;     // what it does, which --help fills into its lines
    unsigned commands;         // the commands that take it
    bool repeats;              // given many times, each adds: "..." in the usage line
    option_handler *take;
};

std::span<const option_spec> option_table();
inline bool takes(const option_spec &o, command c) { return o.commands & unsigned(c); }
std::span<const command_spec> command_table();
const command_spec &spec_of(command c);

// "-p, --platform NAME=COMMAND": the option as --help and the man page
// head its entry.
std::string heading_of(const option_spec &o);

// A command's options and its operands, the options checked and applied.
struct command_line {
    options o;
    std::vector<std::string> operands;
};

// Throws usage_error with the message to show. timeout_factor is the value
// of CANCELEXIT_TIMEOUT_FACTOR, null when unset. args are those after the
// command's word.
command_line parse_command(command c, const std::vector<std::string> &args, const char *timeout_factor);

// The run's options, which takes no operands.
options parse_options(const std::vector<std::string> &args, const char *timeout_factor);

// --help of a command: its usage, what it does, its options, its exit
// statuses; the run's names every command's usage.
void write_help(std::ostream &to, command c);

}  // namespace cancelexit
