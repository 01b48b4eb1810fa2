// The table of options against what users read of it: each command's
// --help and usage errors, and the man page.

#include "cli/command_line.h"
#include "judging/rate.h"
#include "support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

using namespace cancelexit;

namespace {

using test::report;

// Holds the option and command tables against three things that users read: the roff source of the
// man page, the output of --help and the usage errors. man_section and plain turn the man page
// into reading text that can be compared with what heading_of gives for an option. The help and
// error tests run the report with given arguments and compare status, stdout and stderr. The tests
// share no state and can run in any order, and lines_of cuts roff, help output and docs alike into
// lines.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline yields nothing extra after a final newline, so "a\nb\n" and "a\nb" both give two
    // lines, while an empty line in the middle is kept.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A file of the sources, whole (a path, or a name in the source tree). One
// that cannot be read fails the test: a file moved or gone is not a file
// that says nothing wrong.
std::string source_file(const std::string &name) {
    const std::string path = name.starts_with("/") ? name : std::string(SOURCE_DIR) + "/" + name;
    std::ifstream in(path);
    std::ostringstream text;
    if (in.is_open())
        text << in.rdbuf();
    if (!in.is_open() || text.str().empty())
        ADD_FAILURE() << path << ": cannot be read, or is empty";
    return text.str();
}

// The text of a file as one line: each line's leading blanks and comment
// marks ('#', as TOML's and the known findings' are) gone, a blank between
// lines, so that a phrase reads the same however its lines are broken.
std::string as_one_line(const std::string &text) {
    std::string joined;
    for (const std::string &line : lines_of(text)) {
        size_t from = line.find_first_not_of(" #");
        if (from != std::string::npos)
            joined += (joined.empty() ? "" : " ") + line.substr(from);
    }
    return joined;
}

// The lines of the man page's section NAME, up to the next section; a
// section the page does not have fails the test.
std::vector<std::string> man_section(const std::string &name) {
    std::vector<std::string> section;
    bool inside = false, found = false;
    for (const std::string &line : lines_of(source_file(MAN_PAGE))) {
        if (line.starts_with(".SH ")) {
            inside = line == ".SH " + name;
            found = found || inside;
        } else if (inside)
            section.push_back(line);
    }
    if (!found || section.empty())
        ADD_FAILURE() << MAN_PAGE << ": no section " << name;
    return section;
}

// A line of roff as it reads: the macro, fonts and quotes gone, "\-" a
// hyphen, one blank between words.
std::string plain(const std::string &roff) {
    // A macro line loses its first word but keeps the blank after it. A macro without arguments,
    // such as ".TP", has no blank: find gives npos, which min caps at the size, so substr returns
    // an empty string instead of throwing.
    std::string text = roff.starts_with(".") ? roff.substr(std::min(roff.find(' '), roff.size())) : roff;
    text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
    text = std::regex_replace(text, std::regex(R"(\\f[BIR]|\\&|")"), "");
    // Has to come after the quotes are gone, since taking them out can leave two blanks together:
    // `.BI "\-\-json " FILE` is by now ` --json  FILE` and becomes ` --json FILE`.
    text = std::regex_replace(text, std::regex(" +"), " ");
    text = std::regex_replace(text, std::regex(" ,"), ",");
    return text.substr(text.starts_with(" ") ? 1 : 0);
}

std::string word_of(const command_spec &c) { return c.name.empty() ? "the run" : std::string(c.name); }

TEST(options, the_man_page_heads_an_entry_for_each_option_in_the_order_of_the_table) {
    std::vector<std::string> headings, table;
    std::vector<std::string> section = man_section("OPTIONS");
    // Written as i + 1 < size because size - 1 would wrap for an empty section; it also passes
    // over a .TP on the last line, which has no heading after it.
    for (size_t i = 0; i + 1 < section.size(); ++i)
        if (section[i] == ".TP")
            headings.push_back(plain(section[i + 1]));
    for (const option_spec &o : option_table())
        table.push_back(heading_of(o));
    EXPECT_EQ(headings, table);
}

// Each usage in the SYNOPSIS is a paragraph of its own, "cancelexit" and
// the command's word first.
TEST(options, the_man_page_usage_of_each_command_names_the_options_it_takes) {
    std::map<std::string, std::set<std::string>> named;  // by the command's word
    std::string usage;
    for (const std::string &line : man_section("SYNOPSIS")) {
        std::string text = plain(line);
        // The rest of the plain line is the key. "cancelexit merge" has 16 characters and is cut
        // at 11, giving "merge"; the bare "cancelexit" has 10 and is cut at 10, giving the empty
        // key of the run. Options on later lines count for this usage until the next such line.
        if (line.starts_with(".B cancelexit"))
            usage = text.substr(std::string("cancelexit").size() + (text.size() > 10));
        // Capitals and blanks end a match, so "--json FILE" yields "--json". A hyphen inside an
        // ordinary word would match too, so the synopsis has to do without such words.
        std::regex option(R"(--?[a-z][a-z-]*)");
        for (auto at = std::sregex_iterator(text.begin(), text.end(), option); at != std::sregex_iterator(); ++at)
            named[usage].insert(at->str());
    }
    for (const command_spec &c : command_table()) {
        std::set<std::string> taken;
        for (const option_spec &o : option_table())
            if (takes(o, c.which))
                taken.emplace(o.letter.empty() ? o.name : o.letter);
        // operator[] adds an empty set for a command the page has no usage for, which fails here
        // if that command takes options. After the loop each command's word is a key, so the size
        // check below can only be off through usages that belong to no command.
        EXPECT_EQ(named[std::string(c.name)], taken) << word_of(c);
    }
    EXPECT_EQ(named.size(), command_table().size()) << "a usage of a command the table does not have";
}

// Each command's help to stdout with status 0: its own usage first, then
// the options it takes, no other.
TEST(options, each_commands_help_shows_its_usage_and_the_options_it_takes) {
    for (const command_spec &c : command_table())
        for (const char *help : {"-h", "--help"}) {
            std::vector<std::string> args{help};
            if (!c.name.empty())
                args.insert(args.begin(), std::string(c.name));
            child_result r = report(args);
            EXPECT_EQ(r.status, 0) << word_of(c) << " " << help;
            EXPECT_EQ(r.err, "") << word_of(c) << " " << help;
            std::string usage = "Usage: cancelexit " + (c.name.empty() ? "" : std::string(c.name) + " ");
            EXPECT_EQ(r.out.rfind(usage, 0), 0u) << r.out;
            // A line shows an option when its first non-blank is a hyphen two to six columns in.
            // An empty line gives npos, which fails from <= 6 before line[from] is read. The
            // heading ends at the next two blanks, so "  -p, --platform NAME=COMMAND  a platform"
            // gives "-p, --platform NAME=COMMAND"; without such a gap it runs to the end of the
            // line.
            std::vector<std::string> shown, taken;
            // "  -p, --platform NAME=COMMAND  a platform...", "      --json FILE  also..."
            for (const std::string &line : lines_of(r.out))
                if (size_t from = line.find_first_not_of(' '); from <= 6 && from >= 2 && line[from] == '-')
                    shown.push_back(line.substr(from, line.find("  ", from) - from));
            for (const option_spec &o : option_table())
                if (takes(o, c.which))
                    taken.push_back(heading_of(o));
            EXPECT_EQ(shown, taken) << word_of(c) << " " << help;
        }
}

// Every line of each command's help fits a terminal of 80 columns.
TEST(options, every_line_of_each_commands_help_is_within_80_columns) {
    for (const command_spec &c : command_table()) {
        std::vector<std::string> args{"--help"};
        if (!c.name.empty())
            args.insert(args.begin(), std::string(c.name));
        for (const std::string &line : lines_of(report(args).out))
            EXPECT_LE(line.size(), 80u) << word_of(c) << ": " << line;
    }
}

struct usage_case {
    std::vector<std::string> args;
    std::string message;
};

// A command refuses what it does not take in one line that says what it
// does take; each option's mistakes are said the same in every command.
TEST(options, each_command_refuses_what_it_does_not_take_in_one_line) {
    const std::string merge_takes = "cancelexit: merge takes -f FORMAT, --tap-version N, --json FILE, --color WHEN, "
                                    "-q, --known FILE, --strict-known, --allow-missing PATTERNS and report files, not ";
    const std::string repro_takes = "cancelexit: repro takes -p NAME=COMMAND, --platforms FILE, -t SECONDS, -r RUNS and "
                                    "PLATFORM SCENARIO DIR, not ";
    const usage_case table[] = {
        {{"merge", "-r", "3", "a.json"}, merge_takes + "-r (see cancelexit merge --help)\n"},
        {{"merge", "-v", "a.json"}, merge_takes + "-v (see cancelexit merge --help)\n"},
        {{"merge", "--jsn", "m.json", "a.json"}, merge_takes + "--jsn (did you mean --json? see cancelexit merge --help)\n"},
        {{"merge", "--version"}, merge_takes + "--version (see cancelexit merge --help)\n"},
        {{"merge", "--format=xunit", "a.json"}, "cancelexit: --format takes text, json, tap, markdown, junit or html (e.g. -f json)\n"},
        {{"merge", "-fxunit", "a.json"}, "cancelexit: --format takes text, json, tap, markdown, junit or html (e.g. -f json)\n"},
        {{"merge", "a.json", "--tap-version"}, "cancelexit: --tap-version needs a value (e.g. --tap-version 14)\n"},
        {{"merge", "--strict-known", "-q", "a.json"}, "cancelexit: a.json: cannot be read (No such file or directory)\n"},
        {{"merge", "-h=yes"}, "cancelexit: -h takes no value\n"},
        // After --, every argument is a report file.
        {{"merge", "--", "--format"}, "cancelexit: --format: cannot be read (No such file or directory)\n"},
        {{"repro", "-u", "musl=gone", "musl", "return", "d"}, repro_takes + "-u (see cancelexit repro --help)\n"},
        {{"repro", "--timout", "5", "p", "return", "d"}, repro_takes + "--timout (did you mean --timeout? see cancelexit repro --help)\n"},
        {{"repro", "-t", "soon", "p", "return", "d"}, "cancelexit: --timeout takes a number of seconds from 0.001 to 1e9 (e.g. -t 5)\n"},
        {{"repro", "-p", "novalue", "p", "return", "d"}, "cancelexit: --platform takes NAME=COMMAND (e.g. -p valgrind='valgrind -q build/bin/cancelexit-host')\n"},
        {{"--prepare"}, "cancelexit: --prepare tells what the platforms of a file need (e.g. --platforms platforms.toml --prepare)\n"},
        {{"-lx"}, "cancelexit: -l takes no value\n"},
        {{"--only"}, "cancelexit: --only needs a value (e.g. --only 'musl*,!musl-sid')\n"},
        {{"-s", ","}, "cancelexit: --scenario takes scenario names (e.g. -s return,unload)\n"},
        {{"-u", "=x"}, "cancelexit: --unavailable takes NAME=REASON (e.g. -u musl='apt-get install musl-tools')\n"},
        // -u names what -p names: a folder's name and a word of scripts.
        {{"-u", "a b=gone"}, "cancelexit: --unavailable takes a NAME of letters, digits, '.', '_', '+' and '-', not "
                             "\"a b\" (e.g. -u musl='apt-get install musl-tools')\n"},
        {{"-u", "../x=gone"}, "cancelexit: --unavailable takes a NAME of letters, digits, '.', '_', '+' and '-', not "
                              "\"../x\" (e.g. -u musl='apt-get install musl-tools')\n"},
        // A file or folder given twice would leave the first unwritten or
        // unread; a setting given again takes the last.
        {{"--json", "a.json", "-s", "return", "--json=b.json"}, "cancelexit: --json is given twice (a.json, then b.json): name one FILE\n"},
        {{"merge", "--json", "a.json", "--json", "b.json", "c.json"}, "cancelexit: --json is given twice (a.json, then b.json): name one FILE\n"},
        {{"--known", "k", "--known", "k"}, "cancelexit: --known is given twice (k, then k): name one FILE\n"},
        {{"merge", "--known", "k", "--known=l", "c.json"}, "cancelexit: --known is given twice (k, then l): name one FILE\n"},
        {{"--repro", "d", "--repro", "e"}, "cancelexit: --repro is given twice (d, then e): name one DIR\n"},
        {{"--known", ""}, "cancelexit: --known takes a file name (e.g. --known tests/matrix-findings)\n"},
        {{"-p", "a='x"}, "cancelexit: --platform a: the command has an unclosed quote or ends in a lone \\\n"},
        {{"--capture=1"}, "cancelexit: --capture takes a number of bytes, at least 2 (e.g. --capture 65536)\n"},
        {{"--color=sometimes"}, "cancelexit: --color takes auto, always or never (e.g. --color=always)\n"},
        {{"merge", "--color", "a.json"}, "cancelexit: --color takes auto, always or never (e.g. --color=always)\n"},
        {{"--known", "k", "--allow-missing", "*-sid"},
         "cancelexit: --allow-missing names the platforms --strict-known lets not run (e.g. --known "
         "tests/matrix-findings --strict-known --allow-missing 'kind=kernel,*-sid')\n"},
        {{"--allow-missing", ","}, "cancelexit: --allow-missing takes platform names or globs (e.g. --allow-missing 'kind=kernel,*-sid')\n"},
        {{"--strict-known", "--allow-missing", "knd=kernel"},
         "cancelexit: 'knd=kernel' names a platform's knd, which a platform has not (did you mean kind=? a platform is "
         "picked by its name or by family= or kind=)\n"},
        {{"-p", "a=x", "--only", "kind=kernle"},
         "cancelexit: no platform has kind 'kernle' (the platforms' kinds: host)\n"},
        {{"-s", "family=x"},
         "cancelexit: 'family=x' names a scenario's family, which a scenario has not (a scenario is picked by its name)\n"},
        {{"known"}, "cancelexit: known takes the JSON reports whose findings it lists (e.g. cancelexit known build/matrix.json)\n"},
        {{"known", "-f", "json", "a.json"}, "cancelexit: known takes report files, not -f (see cancelexit known --help)\n"},
        // A command's word mistyped gets the near one; only the first
        // argument is a command.
        {{"merg", "a.json"}, "cancelexit: unknown command 'merg' (did you mean merge? see cancelexit --help)\n"},
        {{"knwon"}, "cancelexit: unknown command 'knwon' (did you mean known? see cancelexit --help)\n"},
        {{"rerpo", "p", "return", "d"}, "cancelexit: unknown command 'rerpo' (did you mean repro? see cancelexit --help)\n"},
        {{"status"}, "cancelexit: unexpected argument 'status' (see cancelexit --help)\n"},
        {{"-q", "merg"}, "cancelexit: unexpected argument 'merg' (see cancelexit --help)\n"},
        // --only's slips point to where the platforms are named.
        {{"--platforms", SOURCE_DIR "/platforms.toml", "--only", "zz*"},
         "cancelexit: no platform matches 'zz*' (see the names in " SOURCE_DIR "/platforms.toml)\n"},
        {{"--platforms", SOURCE_DIR "/platforms.toml", "--only", "muls"},
         "cancelexit: unknown platform 'muls' (did you mean musl? see the names in " SOURCE_DIR "/platforms.toml)\n"},
        {{"-p", "a=x", "-p", "b=y", "--only", "c*"}, "cancelexit: no platform matches 'c*' (see the platforms: a, b)\n"},
    };
    for (const usage_case &c : table) {
        child_result r = report(c.args);
        std::string args;
        for (const std::string &a : c.args)
            args += " " + a;
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(r.err, c.message) << args;
        EXPECT_EQ(r.out, "") << args;
    }
}

// One figure for the fewest runs of a race hunt: the code's, the one
// scripts/matrix scales no count below, and the one the docs give wherever
// they name it.
TEST(options, the_fewest_runs_of_a_race_hunt_are_one_figure_everywhere) {
    const std::string runs = std::to_string(fewest_runs_of_a_hunt);
    EXPECT_NE(source_file("scripts/matrix").find("\nfewest_runs=" + runs + "\n"), std::string::npos);
    // 10 runs that all pass bound a rate below 28%, one run below 79%.
    EXPECT_EQ(std::lround(wilson(0, fewest_runs_of_a_hunt).high * 100), 28);
    EXPECT_EQ(std::lround(wilson(0, 1).high * 100), 79);
    // Each of them says it, and each time with the figure just before.
    for (const char *name : {"docs/cancelexit.1", "docs/tests.md", "docs/reports.md", "platforms.toml", "README.md"}) {
        const std::string all = as_one_line(source_file(name));
        size_t said = 0;
        for (size_t at = 0; (at = all.find("race hunt takes", at)) != std::string::npos; ++at, ++said) {
            std::string before = all.substr(at > 80 ? at - 80 : 0, at > 80 ? 80 : at);
            EXPECT_NE(before.find(runs), std::string::npos) << name << ": ..." << before << "race hunt takes";
        }
        EXPECT_GT(said, 0u) << name << " says nothing of the fewest runs a race hunt takes";
    }
}

// A setting given again takes the last, as a script that gives its own
// and then the user's relies on (scripts/matrix's -r, -t and -f).
TEST(options, a_setting_given_again_takes_the_last) {
    options o = parse_options({"-t", "1", "-r", "3", "-f", "json", "-t", "5", "-r", "7", "-f", "tap"}, nullptr);
    EXPECT_EQ(o.timeout, std::chrono::seconds(5));
    EXPECT_EQ(o.repeat, 7u);
    EXPECT_EQ(o.output, format::tap);
}

// CANCELEXIT_TIMEOUT_FACTOR set to nothing is not set, as NO_COLOR= is not;
// any other value that is not a positive number is refused.
TEST(options, an_empty_timeout_factor_is_unset) {
    EXPECT_EQ(parse_options({"-t", "2"}, "").timeout, std::chrono::seconds(2));
    EXPECT_EQ(parse_options({"-t", "2"}, "1.5").timeout, std::chrono::seconds(3));
    EXPECT_THROW(parse_options({"-t", "2"}, " "), usage_error);
    child_result r = run_child({"env", "CANCELEXIT_TIMEOUT_FACTOR=", REPORT, "-s", "return", "-q"}, std::chrono::seconds(60));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

// One figure for the runs without a failure that bound a rate below 1%: the
// one the code computes, in --help and wherever the docs say it.
TEST(options, the_runs_that_bound_a_rate_below_1_percent_are_one_figure_everywhere) {
    const std::string runs = std::to_string(runs_to_bound_below_1_percent());
    EXPECT_EQ(runs, "381");
    std::string help = report({"--help"}).out;
    EXPECT_NE(help.find("cheaply; " + runs + "\n"), std::string::npos) << help;
    for (const char *name : {"README.md", "docs/how-it-works.md", "docs/reports.md", "docs/cancelexit.1",
                             "tests/matrix-findings"}) {
        // Each paragraph that bounds a rate below 1% names the figure, and
        // each of them has one.
        std::string paragraph;
        size_t bounding = 0;
        for (const std::string &line : lines_of(source_file(name) + "\n\n")) {
            if (!line.empty() && line != "#" && line != ".PP" && line != ".TP") {
                paragraph += " " + line;
                continue;
            }
            if (as_one_line(paragraph).find("below 1%") != std::string::npos) {
                ++bounding;
                EXPECT_NE(paragraph.find(runs), std::string::npos) << name << ":" << paragraph;
            }
            EXPECT_EQ(paragraph.find("about 300"), std::string::npos) << name << ":" << paragraph;
            paragraph.clear();
        }
        EXPECT_GT(bounding, 0u) << name << " says nothing of the runs that bound a rate below 1%";
    }
}

}  // namespace
