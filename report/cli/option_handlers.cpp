// The handlers of the options, one an option: each checks its value and
// keeps what it says in the parse (see option_handlers.h).
#include "cli/option_handlers.h"

#include "cli/parsing.h"
#include "model/select.h"
#include "running/platforms_file.h"
#include "text/escape.h"
#include "text/words.h"

#include <charconv>
#include <limits>
#include <optional>
#include <sstream>

namespace cancelexit {
namespace {

// The whole text must be the number: "5x" stops before the end, "-1", "+1" and "" do not parse,
// and a value too large for Whole comes back as an error rather than wrapped. Zero is refused too,
// so callers need no check of their own for it.
template <typename Whole = unsigned> std::optional<Whole> positive_whole(std::string_view text) {
    Whole value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0)
        return std::nullopt;
    return value;
}

// NAME=VALUE, both non-empty.
std::optional<std::pair<std::string, std::string>> named(const std::string &text) {
    // The first '=' splits, so the value may hold more of them: "a=b=c" gives "a" and "b=c". In
    // "qemu=" the '=' is at 4 and the size is 5, so the value is empty and nothing is returned.
    size_t eq = text.find('=');
    if (eq == 0 || eq == std::string::npos || eq + 1 == text.size())
        return std::nullopt;
    return std::pair{text.substr(0, eq), text.substr(eq + 1)};
}

// "--timeout takes a number of seconds ... (e.g. -t 5)".
[[noreturn]] void refuse(const option_spec &o, const std::string &what) {
    throw usage_error(std::string(o.name) + " takes " + what + " (e.g. " + std::string(o.example) + ")");
}

// The value of `choices` that `value` names; refused, naming them all, when
// it names none.
template <typename T, size_t n>
T one_of(const std::pair<std::string_view, T> (&choices)[n], const option_spec &o, const std::string &value) {
    for (const auto &[name, choice] : choices)
        if (value == name)
            return choice;
    // Joined as a sentence would: three choices read "auto, always or never". refuse throws, so no
    // value is returned from here.
    std::string names;
    for (size_t i = 0; i < n; ++i)
        names += (i == 0 ? "" : i + 1 == n ? " or " : ", ") + std::string(choices[i].first);
    refuse(o, names);
}

// Given by -u NAME=REASON alone: no command, only why it cannot run.
bool only_unavailable(const platform &p) { return p.command.empty() && !p.unavailable.empty(); }

// A platform named twice is a usage error, but for -u of a platform given
// otherwise too (by -p or a file, before or after it): that one did not
// run, with -u's reason, as scripts/matrix says of a platform whose build
// failed.
void add_platform(parsing &p, platform added) {
    for (platform &known : p.o.platforms)
        if (known.name == added.name) {
            // Equal means two commands or two bare reasons for one name. When they differ, one
            // side is a -u and the two are merged into one entry, at the place of the first.
            if (only_unavailable(known) == only_unavailable(added))
                throw usage_error("platform '" + added.name + "' is named twice");
            // The reason is copied out before the entry may be overwritten. With -u qemu=broken
            // and then -p qemu=CMD, the known entry is replaced by the one with the command, and
            // "broken" is then put back on it; in the other order only the reason is set.
            std::string why = only_unavailable(added) ? added.unavailable : known.unavailable;
            if (only_unavailable(known))
                known = std::move(added);
            known.unavailable = why;
            return;
        }
    p.o.platforms.push_back(std::move(added));
    // Once set, parse_command does not add the native platform by itself. A platform given by -u
    // alone counts as named too.
    p.platforms_named = true;
}

// A name becomes a folder's name and a word of the reproducer's scripts.
void check_platform_name(const option_spec &o, const std::string &name) {
    if (!valid_platform_name(name))
        refuse(o, "a NAME of letters, digits, '.', '_', '+' and '-', not " + quoted(name));
}

// A file or folder an option names once: given again, the first would be
// neither written nor read, and nothing would say so.
void take_once(std::string &kept, const option_spec &o, const std::string &value) {
    // Empty stands for "not given yet", so callers refuse an empty value before they come here;
    // otherwise a second use would go unnoticed.
    if (!kept.empty())
        throw usage_error(std::string(o.name) + " is given twice (" + kept + ", then " + value + "): name one " +
                          std::string(o.value));
    kept = value;
}

// Patterns add to those given before.
void add_patterns(std::string &to, const option_spec &o, const std::string &value, const std::string &what) {
    // Refuses an empty value and one of commas alone, so a pattern string that is not empty holds
    // at least one pattern.
    if (value.find_first_not_of(',') == std::string::npos)
        refuse(o, what);
    // The result starts with a comma: "a" and then "b" give ",a,b". Whoever splits it has to skip
    // empty pieces.
    to += "," + value;
}

}  // namespace

void take_platform(parsing &p, const option_spec &o, const std::string &value) {
    auto given = named(value);
    if (!given)
        refuse(o, std::string(o.value));
    auto command = shell_words(given->second);
    if (!command)
        throw usage_error(std::string(o.name) + " " + given->first +
                          ": the command has an unclosed quote or ends in a lone \\");
    // named only makes sure that something follows the '='; the command must also have a first
    // word to run. An empty command is how only_unavailable knows an entry made by -u.
    if (command->empty())
        refuse(o, std::string(o.value));
    check_platform_name(o, given->first);
    add_platform(p, {given->first, *command, "", {}});
}

void take_unavailable(parsing &p, const option_spec &o, const std::string &value) {
    auto given = named(value);
    if (!given)
        refuse(o, std::string(o.value));
    check_platform_name(o, given->first);
    // named has refused an empty reason, which only_unavailable relies on to recognise this entry.
    add_platform(p, {given->first, {}, given->second, {}});
}

void take_platforms_file(parsing &p, const option_spec &, const std::string &value) {
    // Kept for later steps of the parse: the hint on where --only finds its names, and the check
    // that --json does not write over this file.
    p.files.push_back(value);
    for (file_platform &f : read_platforms_file(value)) {
        // Passed as a copy, since f is still read below and is moved into from_file last. A name
        // already given by -p or another file is refused here as a duplicate.
        add_platform(p, f.p);
        if (!f.boot.empty())
            p.o.kernels.push_back({f.p.name, value});
        p.from_file.push_back(std::move(f));
    }
}

void take_only(parsing &p, const option_spec &o, const std::string &value) {
    add_patterns(p.platform_patterns, o, value, "platform names or patterns");
}

// Only noted here, because the file and the --only patterns it depends on may come later on the
// command line.
void take_prepare(parsing &p, const option_spec &, const std::string &) { p.prepare = true; }

void take_scenarios(parsing &p, const option_spec &o, const std::string &value) {
    add_patterns(p.scenario_patterns, o, value, "scenario names");
}

void take_timeout(parsing &p, const option_spec &o, const std::string &value) {
    auto seconds = positive_number(value);
    // positive_number lets "inf" and tiny values through; the range stops them. 0.0001 s, for one,
    // would round to 0 ms.
    if (!seconds || !limit_in_range(*seconds))
        refuse(o, "a number of seconds from 0.001 to 1e9");
    // Left in seconds until all options are read: scale_timeout applies the factor, checks the
    // range again and rounds, so -t 5 with a factor of 3 becomes 15000 ms.
    p.seconds = *seconds;
}

void take_jobs(parsing &p, const option_spec &o, const std::string &value) {
    auto jobs = positive_whole(value);
    if (!jobs || *jobs > most_jobs)
        refuse(o, "a whole number from 1 to " + std::to_string(most_jobs));
    p.o.jobs = *jobs;
}

void take_repeat(parsing &p, const option_spec &o, const std::string &value) {
    auto runs = positive_whole(value);
    // The upper bound needs no test of its own: a number beyond unsigned already fails to parse.
    if (!runs)
        refuse(o, "a whole number from 1 to " + std::to_string(std::numeric_limits<unsigned>::max()));
    p.o.repeat = *runs;
}

void take_until_fail(parsing &p, const option_spec &, const std::string &) { p.o.until_fail = true; }

void take_format(parsing &p, const option_spec &o, const std::string &value) {
    // format::known is not offered here; the known command sets it itself after parsing.
    constexpr std::pair<std::string_view, format> formats[] = {
        {"text", format::text},         {"json", format::json},   {"tap", format::tap},
        {"markdown", format::markdown}, {"junit", format::junit}, {"html", format::html},
    };
    p.o.output = one_of(formats, o, value);
}

void take_tap_version(parsing &p, const option_spec &o, const std::string &value) {
    // Compared as text, so "014" is refused although it is the same number.
    if (value != "13" && value != "14")
        refuse(o, "13 or 14");
    p.o.tap_version = value == "13" ? 13 : 14;
}

void take_json(parsing &p, const option_spec &o, const std::string &value) {
    if (value.empty())
        refuse(o, "a file name");
    take_once(p.o.json_file, o, value);
}

void take_capture(parsing &p, const option_spec &o, const std::string &value) {
    auto bytes = positive_whole<size_t>(value);
    // positive_whole has refused 0, so this second test is there for 1.
    if (!bytes || *bytes < 2)
        refuse(o, "a number of bytes, at least 2");
    p.o.capture = *bytes;
}

void take_backtrace(parsing &p, const option_spec &, const std::string &) { p.o.backtrace = true; }
void take_failfast(parsing &p, const option_spec &, const std::string &) { p.o.failfast = true; }
// Quiet and verbose set the same field, so the last one given wins: -1 for quiet, 1 for verbose.
void take_quiet(parsing &p, const option_spec &, const std::string &) { p.o.verbosity = -1; }
void take_verbose(parsing &p, const option_spec &, const std::string &) { p.o.verbosity = 1; }
void take_known(parsing &p, const option_spec &o, const std::string &value) {
    if (value.empty())
        refuse(o, "a file name");
    take_once(p.o.known_file, o, value);
}
void take_strict_known(parsing &p, const option_spec &, const std::string &) { p.o.strict_known = true; }

void take_allow_missing(parsing &p, const option_spec &o, const std::string &value) {
    // A string of its own, so that each use checks and splits just its own value; the globs of
    // earlier uses are already in allow_missing.
    std::string patterns;
    add_patterns(patterns, o, value, "platform names or globs");
    check_keys(patterns, attributes_of(platform{}), "platform");
    std::istringstream each(patterns);
    for (std::string glob; std::getline(each, glob, ',');)
        if (!glob.empty())
            p.o.allow_missing.push_back(glob);
}

void take_progress(parsing &p, const option_spec &, const std::string &) { p.o.progress = true; }

void take_colour(parsing &p, const option_spec &o, const std::string &value) {
    constexpr std::pair<std::string_view, colour> choices[] = {
        {"auto", colour::automatic}, {"always", colour::always}, {"never", colour::never}};
    p.o.colours = one_of(choices, o, value);
}
void take_repro(parsing &p, const option_spec &o, const std::string &value) {
    if (value.empty())
        refuse(o, "a folder name");
    take_once(p.o.repro_dir, o, value);
}
void take_list(parsing &p, const option_spec &, const std::string &) { p.o.list = true; }
// A flag like the others: parsing goes on after it, so a mistyped option later on the line is
// still a usage error.
void take_help(parsing &p, const option_spec &, const std::string &) { p.o.help = true; }
void take_version(parsing &p, const option_spec &, const std::string &) { p.o.version = true; }
void take_cores(parsing &p, const option_spec &, const std::string &) { p.o.cores = true; }

}  // namespace cancelexit
