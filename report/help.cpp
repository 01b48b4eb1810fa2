// --help, from the table of options.

#include "options.h"
#include "rate.h"

#include <ostream>

namespace cancelexit {
namespace {

// The usage lines are broken before this column.
constexpr size_t usage_width = 100;
// Each option's help starts in this column.
constexpr size_t help_column = 31;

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
        if (line.size() + 1 + item.size() > usage_width && line.size() > indent.size()) {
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

// Lines after the first start in the help column.
void write_option(std::ostream &to, const option_spec &o) {
    std::string head = (o.letter.empty() ? "      " : "  ") + heading_of(o);
    head += head.size() + 2 < help_column ? std::string(help_column - head.size(), ' ') : "  ";
    to << head;
    const std::string text = with_figures(o.help);
    std::string_view help = text;
    for (size_t end; (end = help.find('\n')) != std::string_view::npos; help.remove_prefix(end + 1))
        to << help.substr(0, end) << "\n" << std::string(help_column, ' ');
    to << help << "\n";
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
            about += std::string(each.about) + "\n";
        }
    to << about << "\n";
    for (const option_spec &o : option_table())
        if (takes(o, c))
            write_option(to, o);
    to << "\n" << spec.exit << "\n";
}

}  // namespace cancelexit
