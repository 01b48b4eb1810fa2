/*
 * Turns the command line and the timeout factor into the options a report runs by, and what it
 * cannot accept into a usage_error. parse_options first goes through the arguments once, gathering
 * platforms, patterns, limits and flags. What depends on several options waits until that loop is
 * over, so their order does not matter there. Then the time limit is scaled, known findings are
 * read, platforms are chosen, the preparation is written, scenarios are chosen, and kernels that
 * scripts/matrix boots are dropped last. Platform names must be unique, since the file's entries
 * are found again by name.
 */
#include "output.h"
#include "platforms_file.h"
#include "report.h"
#include "select.h"
#include "words.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sstream>
#include <sys/utsname.h>
#include <unistd.h>

namespace cancelexit {
namespace {

std::string directory_of_this_program() {
    char path[4096];
    // readlink writes no terminating null, so the text is cut at the length it returns. On failure
    // "." makes the host be looked for from the current directory.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    std::string p(path, static_cast<size_t>(n));
    return p.substr(0, p.rfind('/'));
}


std::optional<double> positive_number(std::string_view text) {
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be read, so "5s" fails. Writing !(value > 0) also refuses "nan", which
    // compares false; "inf" gets through and is stopped by limit_in_range.
    if (error != std::errc() || end != text.data() + text.size() || !(value > 0))
        return std::nullopt;
    return value;
}

template <typename Whole = unsigned> std::optional<Whole> positive_whole(std::string_view text) {
    Whole value = 0;
    // With an unsigned type from_chars refuses "-3", and a number too big for the type comes back
    // as an error rather than wrapped.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0)
        return std::nullopt;
    return value;
}

// NAME=VALUE, both non-empty.
std::optional<std::pair<std::string, std::string>> named(const std::string &text) {
    // Only the first '=' divides, so a command may hold more: "a=env X=1 host" is "a" and "env X=1
    // host".
    size_t eq = text.find('=');
    if (eq == 0 || eq == std::string::npos || eq + 1 == text.size())
        return std::nullopt;
    return std::pair{text.substr(0, eq), text.substr(eq + 1)};
}

void choose_scenarios(options &o, const std::string &patterns) {
    std::vector<std::string> names;
    for (const scenario &s : scenarios)
        names.emplace_back(s.name);
    // An empty list of patterns picks every scenario. The pointers stay good, as the table is a
    // constant that lives as long as the program.
    for (size_t i : pick(names, patterns, "scenario", "cancelexit --list"))
        o.chosen.push_back(&scenarios[i]);
}

// Only the platforms that --only picks, in their order.
void choose_platforms(options &o, const std::string &patterns) {
    std::vector<std::string> names;
    for (const platform &p : o.platforms)
        names.push_back(p.name);
    std::vector<platform> picked;
    // pick gives each index at most once, so no platform is moved from twice. The patterns decide
    // the order: "b,a" puts b first.
    for (size_t i : pick(names, patterns, "platform", ""))
        picked.push_back(std::move(o.platforms[i]));
    o.platforms = std::move(picked);
}

// The long options as --help names them, for the one near a mistyped option.
std::vector<std::string> option_names() {
    std::ostringstream help;
    write_help(help);
    const std::string text = help.str();
    std::vector<std::string> names;
    for (size_t at = 0; (at = text.find("--", at)) != std::string::npos;) {
        size_t end = text.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", at + 2);
        std::string name = text.substr(at, end - at);
        // At least two characters must follow the dashes, which drops a bare "--"; a name that the
        // help mentions again is kept once.
        if (name.size() > 3 && std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
        at = end;
    }
    return names;
}

// "   word 'two words'": words as a shell reads them back.
std::string quoted_for_shell(const std::vector<std::string> &words) {
    std::string line;
    for (const std::string &w : words) {
        // An empty word is not plain: it must be written as '' or the shell would lose it.
        bool plain = !w.empty() && w.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                                       "_./=+:,@%-") == std::string::npos;
        std::string quoted = "'";
        // A quote cannot stand inside single quotes, so it closes them, comes escaped and opens
        // them again: don't becomes 'don'\''t'.
        for (char c : w)
            quoted += c == '\'' ? "'\\''" : std::string(1, c);
        line += " " + (plain ? w : quoted + "'");
    }
    return line;
}

// What scripts/matrix does before it runs them: "fetch SUITE ARCH
// PACKAGE...", "build FOLDER CONFIGURE-COMMAND..." (each once, the folder
// a full path), and
// "repeat COUNT NAME" for every platform the report runs, "kernel COUNT
// NAME BOOT-COMMAND..." for a kernel that scripts/matrix boots.
std::string preparation_of(const std::vector<file_platform> &file, const std::vector<platform> &picked) {
    std::vector<std::string> lines;
    // Platforms may share a package or a build; the first mention fixes the place of the line.
    auto once = [&](const std::string &line) {
        if (std::find(lines.begin(), lines.end(), line) == lines.end())
            lines.push_back(line);
    };
    for (const platform &p : picked)
        for (const file_platform &f : file)
            if (f.p.name == p.name) {
                // The repeat line comes before the check below, so a platform that lacks its
                // programs still has one, while a kernel that lacks them gets no line at all.
                if (f.boot.empty())
                    once("repeat " + std::to_string(f.ci_repeat) + " " + p.name);
                // A platform whose programs are missing is shown as such,
                // never fetched nor built.
                if (p.unavailable.rfind("not installed: apt-get", 0) == 0)
                    continue;
                if (!f.needs.fetch.empty())
                    once("fetch" + quoted_for_shell(f.needs.fetch));
                if (!f.needs.configure.empty())
                    once("build" + quoted_for_shell({f.needs.root + "/" + f.needs.build_folder}) +
                         quoted_for_shell(f.needs.configure));
                if (!f.boot.empty())
                    once("kernel " + std::to_string(f.ci_repeat) + " " + p.name + quoted_for_shell(f.boot));
            }
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    return text;
}

// A kernel of the file is booted by scripts/matrix, the report running in
// its guest (--prepare says how); one that cannot be booted here stays, to
// be shown as such.
void drop_booted_kernels(options &o, const std::vector<file_platform> &file) {
    std::erase_if(o.platforms, [&](const platform &p) {
        return p.unavailable.empty() && std::any_of(file.begin(), file.end(), [&](const file_platform &f) {
                   return f.p.name == p.name && !f.boot.empty();
               });
    });
}

// The time limit of one run, within what the clock can count: at least 1 ms,
// which is what it is measured in, at most about 30 years.
constexpr double shortest_limit = 0.001, longest_limit = 1e9;

bool limit_in_range(double seconds) { return std::isfinite(seconds) && seconds >= shortest_limit && seconds <= longest_limit; }

void add_platform(options &o, platform p) {
    // Covers -p, -u and --platforms alike, since preparation_of and drop_booted_kernels match the
    // file's platforms to these by name alone.
    for (const platform &known : o.platforms)
        if (known.name == p.name)
            throw usage_error("platform '" + p.name + "' is named twice");
    o.platforms.push_back(std::move(p));
}

}  // namespace

bool is_remote(const platform &p) {
    // The last word is the host itself and is not looked at. Written as i + 1 < size, the test
    // also holds for an empty command, where size - 1 would wrap. {"/usr/bin/ssh", "box",
    // "cancelexit-host"} is remote by its first word; {"ssh"} alone is not.
    for (size_t i = 0; i + 1 < p.command.size(); ++i) {
        std::string_view word = p.command[i];
        std::string_view name = word.substr(word.rfind('/') == std::string_view::npos ? 0 : word.rfind('/') + 1);
        if (name == "ssh" || name == "cancelexit-remote")
            return true;
    }
    return false;
}

platform native_platform() {
    char libc[64] = "";
    // confstr returns 0 when it has no such value. "glibc 2.36" on x86_64 ends up as the name
    // "glibc-2.36-x86_64".
    std::string name = confstr(_CS_GNU_LIBC_VERSION, libc, sizeof libc) > 0 ? libc : "libc";
    for (char &c : name)
        if (c == ' ')
            c = '-';
    utsname machine{};
    uname(&machine);
    // Built, the host is beside the report; installed, in its own folder.
    std::string beside = directory_of_this_program() + "/cancelexit-host";
    std::string installed = directory_of_this_program() + "/" CANCELEXIT_HOSTS_FROM_REPORT "/cancelexit-host";
    // The installed path is taken untested when no executable host is beside the report, so the
    // command always has its one word, which the build record is then looked up by.
    platform p{name + "-" + machine.machine, {access(beside.c_str(), X_OK) == 0 ? beside : installed}, "", {}};
    p.build = build_record_beside(p.command.back());
    return p;
}

options parse_options(const std::vector<std::string> &args, const char *timeout_factor) {
    options o;
    // sysconf returns -1 when it cannot tell, hence the floor of 1. jobs_by_cpu stays true until
    // --jobs gives a number.
    o.jobs = static_cast<unsigned>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    o.jobs_by_cpu = true;
    constexpr unsigned most_jobs = 1000;
    double seconds = 10;
    bool platforms_named = false, options_ended = false, prepare = false;
    std::string scenario_patterns, platform_patterns;
    std::vector<file_platform> from_file;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        if (options_ended)
            throw usage_error("unexpected argument '" + arg + "' (see cancelexit --help)");
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        std::optional<std::string> attached;
        // Splits off a value written in the same word: "--jobs=4" and "-j4" both become the option
        // and "4". The first '=' divides, so "--platform=a=b" keeps "a=b" as its value.
        if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
            attached = arg.substr(arg.find('=') + 1);
            arg = arg.substr(0, arg.find('='));
        } else if (arg.size() > 2 && arg[0] == '-' && arg[1] != '-') {
            attached = arg.substr(2);
            arg = arg.substr(0, 2);
        }
        auto is = [&](const char *shorter, const char *longer) { return arg == shorter || arg == longer; };
        // Takes the next argument by moving `i` on, so it must be called just once per option. An
        // attached value wins, even the empty one of "--jobs=".
        auto value = [&](const char *example) -> std::string {
            if (attached)
                return *attached;
            if (i + 1 >= args.size())
                throw usage_error(arg + " needs a value (e.g. " + example + ")");
            return args[++i];
        };
        // Refuses "--list=x", and "-lx" as well, so short flags cannot be joined in one word.
        auto flag = [&]() {
            if (attached)
                throw usage_error(arg + " takes no value");
            return true;
        };
        if (is("-p", "--platform")) {
            auto p = named(value("-p valgrind='valgrind -q build/bin/cancelexit-host'"));
            if (!p)
                throw usage_error("--platform takes NAME=COMMAND (e.g. -p valgrind='valgrind -q build/bin/cancelexit-host')");
            auto command = shell_words(p->second);
            if (!command)
                throw usage_error("--platform " + p->first + ": the command has an unclosed quote or ends in a lone \\");
            if (command->empty())
                throw usage_error("--platform takes NAME=COMMAND (e.g. -p valgrind='valgrind -q build/bin/cancelexit-host')");
            add_platform(o, {p->first, *command, "", {}});
            platforms_named = true;
        } else if (is("-u", "--unavailable")) {
            auto p = named(value("-u musl='apt-get install musl-tools'"));
            if (!p)
                throw usage_error("--unavailable takes NAME=REASON (e.g. -u musl='apt-get install musl-tools')");
            add_platform(o, {p->first, {}, p->second, {}});
            platforms_named = true;
        } else if (arg == "--platforms") {
            for (file_platform &f : read_platforms_file(value("--platforms platforms.toml"))) {
                // Copies the platform before f is moved from in the next line; the other way round
                // it would get what the move left.
                add_platform(o, f.p);
                from_file.push_back(std::move(f));
            }
            platforms_named = true;
        } else if (arg == "--only") {
            std::string patterns = value("--only 'musl*,!musl-sid'");
            // pick skips empty patterns, so "" or "," would otherwise choose everything.
            if (patterns.find_first_not_of(',') == std::string::npos)
                throw usage_error("--only takes platform names or patterns (e.g. --only 'musl*,!musl-sid')");
            // Repeated options add up: --only a --only b gives ",a,b", whose empty first pattern
            // pick skips.
            platform_patterns += "," + patterns;
        } else if (arg == "--prepare") {
            prepare = flag();
        } else if (is("-s", "--scenario")) {
            std::string patterns = value("-s return,unload");
            if (patterns.find_first_not_of(',') == std::string::npos)
                throw usage_error("--scenario takes scenario names (e.g. -s return,unload)");
            scenario_patterns += "," + patterns;
        } else if (is("-t", "--timeout")) {
            auto t = positive_number(value("-t 5"));
            if (!t || !limit_in_range(*t))
                throw usage_error("--timeout takes a number of seconds from 0.001 to 1e9 (e.g. -t 5)");
            seconds = *t;
        } else if (is("-j", "--jobs")) {
            auto j = positive_whole(value("-j 4"));
            if (!j || *j > most_jobs)
                throw usage_error("--jobs takes a whole number from 1 to 1000 (e.g. -j 4)");
            o.jobs = *j;
            o.jobs_by_cpu = false;
        } else if (is("-r", "--repeat")) {
            auto r = positive_whole(value("-r 200"));
            if (!r)
                throw usage_error("--repeat takes a whole number from 1 to " +
                                  std::to_string(std::numeric_limits<unsigned>::max()) + " (e.g. -r 200)");
            o.repeat = *r;
        } else if (is("-f", "--format")) {
            std::string f = value("-f json");
            if (f == "text")
                o.output = format::text;
            else if (f == "json")
                o.output = format::json;
            else if (f == "tap")
                o.output = format::tap;
            else if (f == "markdown")
                o.output = format::markdown;
            else if (f == "junit")
                o.output = format::junit;
            else if (f == "html")
                o.output = format::html;
            else
                throw usage_error("--format takes text, json, tap, markdown, junit or html (e.g. -f json)");
        } else if (arg == "--tap-version") {
            std::string v = value("--tap-version 14");
            if (v != "13" && v != "14")
                throw usage_error("--tap-version takes 13 or 14 (e.g. --tap-version 14)");
            o.tap_version = v == "13" ? 13 : 14;
        } else if (arg == "--json") {
            o.json_file = value("--json build/matrix.json");
            if (o.json_file.empty())
                throw usage_error("--json takes a file name (e.g. --json build/matrix.json)");
        } else if (arg == "--capture") {
            auto bytes = positive_whole<size_t>(value("--capture 65536"));
            if (!bytes || *bytes < 2)
                throw usage_error("--capture takes a number of bytes, at least 2 (e.g. --capture 65536)");
            o.keep = *bytes;
        } else if (arg == "--backtrace") {
            o.backtrace = flag();
        } else if (is("-q", "--quiet") || is("-v", "--verbose")) {
            // flag() is called first for both, so that "--quiet=1" and "--verbose=1" are each
            // refused; of several, the last one stands.
            o.verbosity = flag() && (arg == "-q" || arg == "--quiet") ? -1 : 1;
        } else if (arg == "--known") {
            o.known_file = value("--known tests/matrix-findings");
        } else if (arg == "--strict-known") {
            o.strict_known = flag();
        } else if (arg == "--failfast") {
            o.failfast = flag();
        } else if (arg == "--until-fail") {
            o.until_fail = flag();
        } else if (arg == "--repro") {
            o.repro_dir = value("--repro build/repro");
        } else if (is("-l", "--list")) {
            o.list = flag();
        } else if (is("-h", "--help")) {
            o.help = flag();
        } else if (arg == "--version") {
            o.version = flag();
        } else if (arg.size() > 1 && arg[0] == '-') {
            // An attached value is already cut off, so "--job=4" is compared as "--job". A short
            // option gets no near name: it has 2 characters, the names have at least 4, and only
            // one slip is allowed.
            throw usage_error("unknown option " + arg + suggestion(arg, option_names(), "cancelexit --help"));
        } else {
            throw usage_error("unexpected argument '" + arg + "' (see cancelexit --help)");
        }
    }
    // Applied once the loop is over, to the default or the last --timeout: 5 seconds with a factor
    // of 3 make 15. The range is checked again, as 0.001 with a factor of 0.5 would fall below a
    // millisecond.
    if (timeout_factor) {
        auto factor = positive_number(timeout_factor);
        if (!factor)
            throw usage_error("CANCELEXIT_TIMEOUT_FACTOR takes a positive number (e.g. CANCELEXIT_TIMEOUT_FACTOR=3)");
        seconds *= *factor;
        if (!limit_in_range(seconds))
            throw usage_error("CANCELEXIT_TIMEOUT_FACTOR=" + std::string(timeout_factor) +
                              " takes the time limit out of range (0.001 to 1e9 seconds)");
    }
    // Rounded, not cut: 0.0019 seconds become 2 ms. The range checks keep the result from 1 to
    // 10^12.
    o.timeout = std::chrono::milliseconds(std::llround(seconds * 1000));
    // Checked after the loop, since --known may come after --strict-known.
    if (o.strict_known && o.known_file.empty())
        throw usage_error("--strict-known needs the known findings (e.g. --known tests/matrix-findings)");
    if (!o.known_file.empty()) {
        try {
            o.known = read_known(o.known_file);
        } catch (const std::runtime_error &e) {
            throw usage_error(e.what());
        }
    }
    // -p, -u and --platforms each set the flag, so even a single unavailable platform replaces the
    // native one.
    if (!platforms_named)
        o.platforms.push_back(native_platform());
    if (!platform_patterns.empty())
        choose_platforms(o, platform_patterns);
    if (prepare) {
        if (from_file.empty())
            throw usage_error("--prepare tells what the platforms of a file need (e.g. --platforms platforms.toml --prepare)");
        // Written after --only, so that it covers just the platforms chosen, and before
        // drop_booted_kernels, which would take away the platforms whose kernel lines are wanted.
        o.preparation = preparation_of(from_file, o.platforms);
    }
    choose_scenarios(o, scenario_patterns);
    // This can leave the list empty, as when --only picks nothing but such kernels.
    drop_booted_kernels(o, from_file);
    return o;
}

// An unavailable platform counts once per scenario, whatever the repeat: 3 scenarios repeated 200
// times, on one platform that runs and one that cannot, make 600 + 3 = 603. The cast does the
// product in 64 bits.
uint64_t options::runs() const {
    uint64_t total = 0;
    for (const platform &p : platforms)
        total += chosen.size() * (p.unavailable.empty() ? uint64_t(repeat) : 1);
    return total;
}

}  // namespace cancelexit
