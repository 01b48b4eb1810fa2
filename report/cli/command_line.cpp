#include "cli/command_line.h"

#include "cli/parsing.h"
#include "judging/known.h"
#include "model/select.h"
#include "running/platforms_file.h"

#include <cmath>
#include <charconv>
#include <sys/stat.h>

namespace cancelexit {

// The time limit of one run, within what the clock can count: at least 1 ms,
// which is what it is measured in, at most about 30 years.
constexpr double shortest_limit = 0.001, longest_limit = 1e9;

bool limit_in_range(double seconds) { return std::isfinite(seconds) && seconds >= shortest_limit && seconds <= longest_limit; }

std::optional<double> positive_number(std::string_view text) {
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !(value > 0))
        return std::nullopt;
    return value;
}

const option_spec &option_named(std::string_view name) {
    for (const option_spec &o : option_table())
        if (o.name == name)
            return o;
    throw std::logic_error("no option " + std::string(name));
}

namespace {

void choose_scenarios(options &o, const std::string &patterns) {
    std::vector<std::string> names;
    for (const scenario &s : scenarios)
        names.emplace_back(s.name);
    for (size_t i : pick(names, patterns, "scenario", "cancelexit --list"))
        o.chosen.push_back(&scenarios[i]);
}

// Where the names --only picks from are seen: "the names in FILE", or the
// platforms themselves when no file gave them.
std::string where_platforms_are_named(const std::vector<platform> &platforms, const std::vector<std::string> &files) {
    std::string named;
    for (const std::string &file : files)
        named += (named.empty() ? "the names in " : " and ") + file;
    if (!named.empty())
        return named;
    for (const platform &p : platforms)
        named += (named.empty() ? "the platforms: " : ", ") + p.name;
    return named;
}

// Only the platforms that --only picks, in their order.
void choose_platforms(options &o, const std::string &patterns, const std::vector<std::string> &files) {
    std::vector<std::string> names;
    std::vector<attributes> also;
    for (const platform &p : o.platforms) {
        names.push_back(p.name);
        also.push_back(attributes_of(p));
    }
    std::vector<platform> picked;
    for (size_t i : pick(names, patterns, "platform", where_platforms_are_named(o.platforms, files), also))
        picked.push_back(std::move(o.platforms[i]));
    o.platforms = std::move(picked);
}

// A kernel of the file is booted by scripts/matrix, the report running in
// its guest (--prepare says how): here it is a platform that did not run,
// counted and named with the command that boots it, never left out.
void mark_booted_kernels(options &o, const std::vector<file_platform> &file) {
    for (platform &p : o.platforms)
        for (const file_platform &f : file)
            if (p.unavailable.empty() && f.p.name == p.name && !f.boot.empty())
                p.unavailable = "not booted: the report runs in its guest under qemu-system (" + f.prepared_by +
                                " boots it)";
}

// --- Reading the command line ---

const option_spec *find_option(std::string_view given) {
    for (const option_spec &o : option_table())
        if (given == o.name || (!o.letter.empty() && given == o.letter))
            return &o;
    return nullptr;
}

std::string see_help(command c) {
    const command_spec &spec = spec_of(c);
    return spec.name.empty() ? "cancelexit --help" : "cancelexit " + std::string(spec.name) + " --help";
}

// "-f FORMAT, --json FILE and report files": what a command takes, for an
// argument it does not.
std::string taken_by(command c) {
    std::string list;
    for (const option_spec &o : option_table())
        if (takes(o, c) && o.name != "--help")
            list += std::string(o.letter.empty() ? o.name : o.letter) + (o.value.empty() ? "" : " ") +
                    std::string(o.value) + ", ";
    if (list.empty())
        return std::string(spec_of(c).taken);
    return list.substr(0, list.size() - 2) + " and " + std::string(spec_of(c).taken);
}

usage_error not_taken(command c, const std::string &given) {
    std::vector<std::string> names;
    for (const option_spec &o : option_table())
        if (takes(o, c))
            names.emplace_back(o.name);
    std::string near = suggestion(given, names, see_help(c));
    const command_spec &spec = spec_of(c);
    if (spec.taken.empty())
        return usage_error("unknown option " + given + near);
    return usage_error(std::string(spec.name) + " takes " + taken_by(c) + ", not " + given + near);
}

// An argument the command takes none of: the first one near a command's
// word is a slip of it ("merg").
usage_error unexpected(command c, const std::string &arg, bool first) {
    std::vector<std::string> words;
    for (const command_spec &each : command_table())
        if (!each.name.empty())
            words.emplace_back(each.name);
    if (c == command::run && first && !near_name(arg, words).empty())
        return usage_error("unknown command '" + arg + "'" + suggestion(arg, words, see_help(c)));
    return usage_error("unexpected argument '" + arg + "' (see " + see_help(c) + ")");
}

// "--name=value" and "-xvalue": the option as given, and the value given with it.
std::pair<std::string, std::optional<std::string>> split_option(const std::string &arg) {
    if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos)
        return {arg.substr(0, arg.find('=')), arg.substr(arg.find('=') + 1)};
    if (arg.size() > 2 && arg[0] == '-' && arg[1] != '-')
        return {arg.substr(0, 2), arg.substr(2)};
    return {arg, std::nullopt};
}

// The option at args[i], with its value, which may be the next argument.
void take_option(parsing &p, const std::vector<std::string> &args, size_t &i) {
    auto [given, attached] = split_option(args[i]);
    const option_spec *o = find_option(given);
    if (!o || !takes(*o, p.which))
        throw not_taken(p.which, given);
    std::string value;
    if (o->value.empty() && attached)
        throw usage_error(given + " takes no value");
    if (!o->value.empty() && attached)
        value = *attached;
    else if (!o->value.empty() && i + 1 < args.size())
        value = args[++i];
    else if (!o->value.empty())
        throw usage_error(given + " needs a value (e.g. " + std::string(o->example) + ")");
    o->take(p, *o, value);
}

// --- What the options decide together ---

void scale_timeout(parsing &p, const char *timeout_factor) {
    // Set to nothing, as NO_COLOR= is, it is not set.
    if (timeout_factor && *timeout_factor) {
        auto factor = positive_number(timeout_factor);
        if (!factor)
            throw usage_error("CANCELEXIT_TIMEOUT_FACTOR takes a positive number (e.g. CANCELEXIT_TIMEOUT_FACTOR=3)");
        p.seconds *= *factor;
        if (!limit_in_range(p.seconds))
            throw usage_error("CANCELEXIT_TIMEOUT_FACTOR=" + std::string(timeout_factor) +
                              " takes the time limit out of range (0.001 to 1e9 seconds)");
    }
    p.o.timeout = std::chrono::milliseconds(std::llround(p.seconds * 1000));
}

void read_known_findings(options &o) {
    if (!o.allow_missing.empty() && !o.strict_known)
        throw usage_error("--allow-missing names the platforms --strict-known lets not run (e.g. " +
                          std::string(option_named("--strict-known").example) + " " +
                          std::string(option_named("--allow-missing").example) + ")");
    if (o.known_file.empty())
        return;
    try {
        o.known = read_known(o.known_file);
    } catch (const std::runtime_error &e) {
        throw usage_error(e.what());
    }
}

// The --json file is written over whole: one that is also an input of the
// command (the same file under any name, through links) would be lost.
void refuse_an_input_as_the_json_file(const parsing &p, const std::vector<std::string> &operands) {
    struct stat json, input;
    if (p.o.json_file.empty() || stat(p.o.json_file.c_str(), &json) != 0 || !S_ISREG(json.st_mode))
        return;
    std::vector<std::pair<std::string, std::string>> inputs;  // what reads it, and its name
    for (const std::string &file : p.files)
        inputs.emplace_back("the platforms file", file);
    if (!p.o.known_file.empty())
        inputs.emplace_back("the known findings", p.o.known_file);
    if (p.which == command::merge)
        for (const std::string &file : operands)
            inputs.emplace_back("a report it merges", file);
    for (const auto &[what, file] : inputs)
        if (stat(file.c_str(), &input) == 0 && input.st_dev == json.st_dev && input.st_ino == json.st_ino)
            throw usage_error("--json " + p.o.json_file + " is " + what + ", " + file +
                              ", which it would write over: name another file");
}

// --help, --version, --list and --cores print and run nothing: the
// platform here (its build record read from a file) is looked for only
// where --only picks among the platforms.
bool needs_the_native_platform(const parsing &p) {
    bool runs = !(p.o.help || p.o.version || p.o.list || p.o.cores);
    return !p.platforms_named && (runs || !p.platform_patterns.empty());
}

void choose_platforms_and_scenarios(parsing &p) {
    if (needs_the_native_platform(p))
        p.o.platforms.push_back(native_platform());
    // A known finding is checked against every platform of the files, the
    // ones left out by --only too: a name of none of them is a slip.
    for (const platform &each : p.o.platforms)
        p.o.named_platforms.push_back(each.name);
    if (!p.platform_patterns.empty())
        choose_platforms(p.o, p.platform_patterns, p.files);
    if (p.prepare) {
        if (p.from_file.empty())
            throw usage_error("--prepare tells what the platforms of a file need (e.g. " +
                              std::string(option_named("--prepare").example) + ")");
        p.o.preparation = preparation_of(p.from_file, p.o.platforms);
    }
    choose_scenarios(p.o, p.scenario_patterns);
    mark_booted_kernels(p.o, p.from_file);
}

}  // namespace

command_line parse_command(command c, const std::vector<std::string> &args, const char *timeout_factor) {
    parsing p;
    p.which = c;
    std::vector<std::string> operands;
    bool options_ended = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (!options_ended && arg == "--")
            options_ended = true;
        else if (!options_ended && arg.size() > 1 && arg[0] == '-')
            take_option(p, args, i);
        else if (spec_of(c).operands.empty())
            throw unexpected(c, arg, i == 0);
        else
            operands.push_back(arg);
    }
    scale_timeout(p, timeout_factor);
    refuse_an_input_as_the_json_file(p, operands);
    read_known_findings(p.o);
    choose_platforms_and_scenarios(p);
    return {std::move(p.o), std::move(operands)};
}

options parse_options(const std::vector<std::string> &args, const char *timeout_factor) {
    return parse_command(command::run, args, timeout_factor).o;
}

}  // namespace cancelexit
