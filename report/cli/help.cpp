// --help, from the table of options.

#include "cli/command_line.h"
#include "judging/rate.h"

#include <ostream>

namespace cancelexit {
namespace {

// Every line of the help ends within this column, as a terminal of 80
// columns and a man page's width show it.
constexpr size_t width = 80;
// Each option's help starts in this column.
constexpr size_t help_column = 31;

// The words of `text` (its line ends are spaces) filled into lines of at
// most `room` bytes, each after the first starting with `indent`.
std::string wrapped(std::string_view text, size_t room, std::string_view indent = "") {
    std::string out;
    out.reserve(text.size() + (text.size() / room + 1) * (indent.size() + 1));
    size_t line = 0;  // the bytes of the line being filled
    size_t start = 0;
    while (start < text.size()) {
        size_t end = start;  // (find_first_of looks each byte up in its set)
        while (end < text.size() && text[end] != ' ' && text[end] != '\n')
            ++end;
        if (end > start) {
            std::string_view word = text.substr(start, end - start);
            if (line > 0 && line + 1 + word.size() > room) {
                (out += '\n') += indent;
                line = 0;
            } else if (line > 0) {
                out += ' ';
                ++line;
            }
            out += word;
            line += word.size();
        }
        start = end + 1;
    }
    return out;
}

// "[-p NAME=COMMAND]...": an option as a usage line shows it.
std::string usage_item(const option_spec &o) {
    std::string item = "[" + std::string(o.letter.empty() ? o.name : o.letter);
    if (!o.value.empty())
        item += " " + std::string(o.value);
    return item + (o.repeats ? "]..." : "]");
}

// "cancelexit merge [-f FORMAT] ... REPORT.json...", after `lead`, each
// further line under the first option.
std::string usage_of(const command_spec &c, std::string_view lead) {
    std::string line = std::string(lead) + "cancelexit" + (c.name.empty() ? "" : " " + std::string(c.name));
    const std::string indent(line.size() + 1, ' ');
    std::vector<std::string> items;
    for (const option_spec &o : option_table())
        if (takes(o, c.which))
            items.push_back(usage_item(o));
    if (!c.operands.empty())
        items.emplace_back(c.operands);
    std::string text;
    for (const std::string &item : items) {
        if (line.size() + 1 + item.size() > width && line.size() > indent.size()) {
            text += line + "\n";
            line = indent.substr(1);
        }
        line += " " + item;
    }
    return text + line + "\n";
}

// A figure of the code in the help: "{runs below 1%}" is the runs
// without a failure that bound its rate below 1%.
std::string with_figures(std::string_view help) {
    std::string text(help);
    const std::string_view bound = "{runs below 1%}";
    if (size_t at = text.find(bound); at != std::string::npos)
        text.replace(at, bound.size(), std::to_string(runs_to_bound_below_1_percent()));
    return text;
}

// Lines after the first start in the help column; a heading too long for
// it has its help on the next line.
void write_option(std::ostream &to, const option_spec &o) {
    std::string head = (o.letter.empty() ? "      " : "  ") + heading_of(o);
    const std::string indent(help_column, ' ');
    head += head.size() + 2 <= help_column ? std::string(help_column - head.size(), ' ') : "\n" + indent;
    to << head << wrapped(with_figures(o.help), width - help_column, indent) << "\n";
}

}  // namespace

std::string heading_of(const option_spec &o) {
    std::string head = o.letter.empty() ? std::string(o.name) : std::string(o.letter) + ", " + std::string(o.name);
    return o.value.empty() ? head : head + " " + std::string(o.value);
}

void write_help(std::ostream &to, command c) {
    const command_spec &spec = spec_of(c);
    // The run's help shows every command's usage and what each does.
    std::string lead = "Usage: ", about;
    for (const command_spec &each : command_table())
        if (c == command::run || each.which == c) {
            to << usage_of(each, lead);
            lead = "       ";
            about += wrapped(each.about, width) + "\n";
        }
    to << about << "\n";
    for (const option_spec &o : option_table())
        if (takes(o, c))
            write_option(to, o);
    to << "\n" << wrapped(spec.exit, width) << "\n";
}

}  // namespace cancelexit
