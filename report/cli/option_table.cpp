// The table of options and the table of commands: what --help, the man
// page and the parser read of each.
#include "cli/command_line.h"

#include "cli/option_handlers.h"

#include <stdexcept>

namespace cancelexit {
namespace {

// Holds the command line's description as constant data: one table with a row for each option, one
// with a row for each command, and small accessors over both. An option's row joins its spellings,
// value name, example and help text to a mask of the commands that take it and to the handler
// function for it, so help and parsing draw on one source. The masks below are built from the
// command values with | and must stand before the option table, whose rows use them. Both tables
// are constexpr and never change, so callers can keep views and references into them for as long
// as the program runs.
constexpr unsigned run = unsigned(command::run);
// For options that shape or judge a report whatever its results came from, such as --format,
// --json, --color and --known. A merge starts no run of its own, so options about running, such as
// --jobs or --timeout, leave its bit out.
constexpr unsigned run_and_merge = command::run | command::merge;
// For options that settle how a scenario is run: the platform (-p, --platforms), the time limit
// (-t) and the number of runs (-r). Both commands start hosts and so need them. An option that
// picks among many cells, such as --only or -s, stays with run alone, because repro is given its
// one platform and scenario as operands.
constexpr unsigned run_and_repro = command::run | command::repro;
// Must name each command there is, since --help relies on it; a new command has to be added here
// as well as given a row in the command table. In the option table only --help uses this mask, and
// no other mask holds the known bit, so --help is the one option whose row admits known.
constexpr unsigned every_command = command::run | command::merge | command::repro | command::known;

// In the order --help and the man page show them.
constexpr option_spec options_table[] = {
    {"--platform", "-p", "NAME=COMMAND", "-p valgrind='valgrind -q build/bin/cancelexit-host'",
     "a platform: its host, optionally after a wrapper\n"
     "(split as a shell would, never given to one; the\n"
     "scenario is appended); default: the host built\n"
     "beside this program (or installed with it)",
     run_and_repro, true, take_platform},
    {"--unavailable", "-u", "NAME=REASON", "-u musl='apt-get install musl-tools'",
     "a platform that cannot run here, shown as skipped;\n"
     "one of --platforms or -p too, not run then", run, true, take_unavailable},
    {"--platforms", "", "FILE", "--platforms platforms.toml",
     "the platforms of a platforms file (TOML; the matrix's\n"
     "is platforms.toml), each found in its build folder\n"
     "or shown as not installed with what brings it",
     run_and_repro, false, take_platforms_file},
    {"--only", "", "PATTERNS", "--only 'musl*,!musl-sid'",
     "only the platforms these pick (as -s picks scenarios),\n"
     "by name or by family=GLOB or kind=GLOB (kind=kernel:\n"
     "the kernels the matrix boots)",
     run, false, take_only},
    {"--prepare", "", "", "--platforms platforms.toml --prepare",
     "print what the platforms of --platforms need first\n"
     "(fetch and build steps, a JSON object a line) and exit",
     run, false, take_prepare},
    {"--scenario", "-s", "PATTERNS", "-s return,unload",
     "only these scenarios: names or globs separated by\n"
     "commas, a leading ! leaving out what it matches\n"
     "(e.g. -s 'no-*' or -s '!twice')",
     run, false, take_scenarios},
    {"--timeout", "-t", "SECONDS", "-t 5",
     "time limit of one run (default 10), multiplied by\n"
     "CANCELEXIT_TIMEOUT_FACTOR when that is set and not\n"
     "empty",
     run_and_repro, false, take_timeout},
    {"--jobs", "-j", "JOBS", "-j 4",
     "runs at once, in cores' worth: each run counts as\n"
     "its platform's cpu share of a core (default: twice\n"
     "the cores the report may use, --cores)",
     run, false, take_jobs},
    {"--repeat", "-r", "RUNS", "-r 200",
     "run each scenario RUNS times; a cell whose runs\n"
     "differ shows each verdict's rate with its 95%\n"
     "interval: crash 63% (45-78%)",
     run_and_repro, false, take_repeat},
    {"--until-fail", "", "", "--until-fail",
     "stop repeating a cell at its first run that did not\n"
     "pass, to hunt a rare race cheaply; {runs below 1%}\n"
     "passing runs in a row bound its rate below 1% (95%\n"
     "Wilson interval)",
     run, false, take_until_fail},
    {"--format", "-f", "FORMAT", "-f json",
     "text (default), json, tap, markdown, junit or html\n"
     "(a self-contained page: the grid, and a click on a\n"
     "cell for its details)",
     run_and_merge, false, take_format},
    {"--tap-version", "", "N", "--tap-version 14", "13 (default, what prove reads) or 14", run_and_merge, false,
     take_tap_version},
    {"--json", "", "FILE", "--json build/matrix.json",
     "also write the JSON report to FILE (written whole,\n"
     "or not at all; never a file the command reads)",
     run_and_merge, false, take_json},
    {"--capture", "", "BYTES", "--capture 65536",
     "keep at most BYTES of each run's stdout and of its\n"
     "stderr, the head and the tail (default 1048576)",
     run, false, take_capture},
    {"--backtrace", "", "", "--backtrace",
     "gdb's backtrace of every thread of a hung run before\n"
     "it is killed, and of a crashed run run once more\n"
     "under gdb",
     run, false, take_backtrace},
    {"--failfast", "", "", "--failfast", "start no run once one did not pass", run, false, take_failfast},
    {"--progress", "", "", "--progress",
     "a line of progress on stderr at most every 30 s, as a\n"
     "CI log keeps it (so too when CI is set); on a\n"
     "terminal the line is live whatever is given",
     run, false, take_progress},
    {"--color", "", "WHEN", "--color=always",
     "colour the table: auto (default: on a terminal,\n"
     "unless NO_COLOR is set; FORCE_COLOR set: always),\n"
     "always or never",
     run_and_merge, false, take_colour},
    {"--quiet", "-q", "", "-q", "the table and the summary alone", run_and_merge, false, take_quiet},
    {"--verbose", "-v", "", "-v",
     "every run that did not pass on its own, with the\n"
     "last lines of its stderr (by default runs that\n"
     "failed alike are shown once)",
     run, false, take_verbose},
    {"--known", "", "FILE", "--known tests/matrix-findings",
     "known findings, a line each: PLATFORM SCENARIO\n"
     "VERDICT [flaky] REASON, PLATFORM a name or a glob\n"
     "('#' comments; cancelexit known writes one); each\n"
     "run that did not pass is known or new, each known\n"
     "finding not seen is gone; exit status 0 when none\n"
     "is new",
     run_and_merge, false, take_known},
    {"--strict-known", "", "", "--known tests/matrix-findings --strict-known",
     "a platform that did not run, or with --known a known\n"
     "finding that is gone, gives status 1 too",
     run_and_merge, false, take_strict_known},
    {"--allow-missing", "", "PATTERNS", "--allow-missing 'kind=kernel,*-sid'",
     "with --strict-known, platforms that may not run, as\n"
     "--only picks them (kind=kernel: every kernel, which\n"
     "only the matrix boots)",
     run_and_merge, true, take_allow_missing},
    {"--repro", "", "DIR", "--repro build/repro",
     "a reproducer of each group of runs that did not pass\n"
     "alike (an error, the probe's own, has none), each in a\n"
     "new folder of DIR: PLATFORM-SCENARIO, or -2, -3, ...\n"
     "after it when taken",
     run, false, take_repro},
    {"--list", "-l", "", "-l",
     "the scenarios and what a correct platform gives\n"
     "(with -s, those chosen; with -f json, in JSON)",
     run, false, take_list},
    {"--help", "-h", "", "-h", "this help", every_command, false, take_help},
    {"--cores", "", "", "--cores",
     "print the cores the report may use here (its CPU\n"
     "affinity, within its cgroup's CPU quota) and exit",
     run, false, take_cores},
    {"--version", "", "", "--version", "the version, and the commit it was built from", run, false, take_version},
};

// One row for each command, with its fields filled by position: the command, the word that names
// it, its operands, what messages can call those operands, what it does, and its exit statuses.
// Several neighbouring fields are strings, so two of them swapped would still compile and only
// show up as wrong text. The line breaks inside the texts are part of the data. A command should
// have a single row: spec_of stops at the first match, while command_table would hand out both.
// Keep the exit statuses in step with what the commands return, as they are the promise a CI
// script reads.
constexpr command_spec commands_table[] = {
    {command::run, "", "", "",
     "Runs every scenario of the cancelexit probe on each platform and gives one verdict\n"
     "per run: pass, fail, hang, crash, skip, or error when the probe itself could not\n"
     "run the scenario.",
     "Exit status: 0 when every run passed or was skipped, 1 when any failed, hung or\n"
     "crashed (with --known: 0 when every run that did not pass is known, 1 when any is\n"
     "new); 2 when the report could not give its verdicts: a usage error, an error\n"
     "run, no platform that ran at all, output that could not be written, or the\n"
     "report's own limits; 128+N when stopped by signal N. A platform whose host\n"
     "cannot be started did not run, as one not installed, and the others run."},
    {command::merge, "merge", "REPORT.json...", "report files",
     "merge reads JSON reports, from one machine or many, and gives\n"
     "one report of them all; each report a regular file of at most 2 GiB, given once.",
     "Exit status: what one run of all the merged runs would give: 0 when every run\n"
     "passed or was skipped, 1 when any failed, hung or crashed (with --known: 0 when\n"
     "every run that did not pass is known, 1 when any is new); 2 when the merge could\n"
     "not give its verdicts: a usage error, a report that cannot be read, an error\n"
     "run, no platform that ran on any machine, or output that could not be written;\n"
     "128+N when stopped by signal N."},
    {command::repro, "repro", "PLATFORM SCENARIO DIR", "PLATFORM SCENARIO DIR",
     "repro runs SCENARIO on PLATFORM (named with -p or --platforms, or this\n"
     "machine's), once or RUNS times, and writes a reproducer for an upstream bug\n"
     "as DIR, a new folder (or an empty one): the module's source, a plain C host of\n"
     "that scenario, build.sh with the platform's compiler, flags and sysroot, run.sh\n"
     "with its wrapper, run as often as the report ran it when its runs differed,\n"
     "and a README with what came and the platform's identity.",
     "Exit status: 0 when the reproducer was written, whatever the scenario gave;\n"
     "2 when it could not be: a usage error, a host that cannot be started, a DIR\n"
     "that is taken (anything but an empty folder), or a file that could not be\n"
     "written; 128+N when stopped by signal N, with nothing written."},
    {command::known, "known", "REPORT.json...", "report files",
     "known reads JSON reports, as merge does, and writes a list of known findings\n"
     "(--known) of what they found to stdout: a line for each verdict but pass\n"
     "of each platform's scenario, flaky when its runs differed, the headline as\n"
     "its reason. Edit the reasons to say why, and pass it to --known.",
     "Exit status: 0 when the list was written, whatever the runs gave; 2 when it\n"
     "could not be: a usage error, a report that cannot be read, or output that\n"
     "could not be written; 128+N when stopped by signal N."},
};

}  // namespace

// The array is private to this file, so this view is how the rest of the program reaches it. The
// span takes its length from the array's type: a row added to the table is seen by callers without
// a count to update, and in the order it was written.
std::span<const option_spec> option_table() { return options_table; }
// The same kind of view over the commands, for callers that go through them all; one that already
// holds a command value uses spec_of instead.
std::span<const command_spec> command_table() { return commands_table; }

// Finds the row of one command by a linear search, which is cheap for so short a table and leaves
// the rows free to stand in an order other than that of the command values. For command::repro it
// passes over the rows of run and merge and returns the third. The reference is to the table's own
// element, so it stays valid and the caller owns nothing.
const command_spec &spec_of(command c) {
    // The loop variable has to be a reference: were it a copy, the function would return a
    // reference to a local that is gone once it returns.
    for (const command_spec &spec : commands_table)
        if (spec.which == c)
            return spec;
    // Reached only by a value that no row carries, such as a command added to the enum but not to
    // the table, or several commands combined into one value. That is a mistake in the program
    // rather than in what the user typed, hence logic_error. Without the throw, control would run
    // off the end of a function that must return a reference, which is undefined behaviour.
    throw std::logic_error("a command without its row");
}

}  // namespace cancelexit
