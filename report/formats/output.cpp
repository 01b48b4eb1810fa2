#include "output.h"

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <map>
#include <ostream>
#include <sstream>

namespace cancelexit {
namespace {

// One cell: the verdict, or how many runs gave each verdict when they differ.
std::string cell(const verdict_counts &counts) {
    std::string text;
    size_t kinds = 0;
    for (verdict v : all_verdicts)
        if (uint64_t n = counts[static_cast<size_t>(v)]) {
            text += (text.empty() ? "" : " ") + std::to_string(n) + " " + std::string(to_string(v));
            ++kinds;
        }
    if (kinds == 0)
        return "-";  // not run there (in a merge of reports)
    if (kinds == 1)
        return text.substr(text.find(' ') + 1);
    return text;
}

using grid = std::vector<std::vector<std::string>>;  // header row, then one row a scenario

// Scenarios as rows, platforms as columns; the other way round when the
// platforms outnumber the scenarios, so that the table stays narrow.
grid table(const options &o, const tally &t) {
    grid rows;
    rows.push_back({"scenario"});
    for (const platform &p : o.platforms)
        rows[0].push_back(p.name);
    for (const scenario *s : o.chosen) {
        std::vector<std::string> row{std::string(s->name)};
        for (const platform &p : o.platforms)
            row.push_back(cell(t.cell(p, *s)));
        rows.push_back(row);
    }
    if (o.platforms.size() <= o.chosen.size())
        return rows;
    grid turned(rows[0].size(), std::vector<std::string>(rows.size()));
    for (size_t r = 0; r < rows.size(); ++r)
        for (size_t c = 0; c < rows[r].size(); ++c)
            turned[c][r] = rows[r][c];
    turned[0][0] = "platform";
    return turned;
}

// "0.42 s", "12.3 s", "1234 s": three figures at most, as people read them.
std::string seconds_text(std::chrono::duration<double> wall) {
    char text[32];
    double s = wall.count();
    std::snprintf(text, sizeof text, s < 10 ? "%.2f s" : s < 100 ? "%.1f s" : "%.0f s", s);
    return text;
}

std::string summary_line(const tally &t) {
    std::string line;
    for (verdict v : all_verdicts)
        line += (line.empty() ? "" : ", ") + std::to_string(t.summary()[static_cast<size_t>(v)]) + " " +
                std::string(to_string(v));
    return line;
}

// Which runs a finding covers, when the scenarios ran more than once.
std::string runs_of(const finding &f, const options &o) {
    if (o.repeat == 1 || !f.where->unavailable.empty())
        return "";
    if (f.count == 1)
        return " (run " + std::to_string(f.first) + ")";
    if (f.count == o.repeat)
        return " (all " + std::to_string(f.count) + " runs)";
    if (f.count == uint64_t(f.last) - f.first + 1)
        return " (runs " + std::to_string(f.first) + " to " + std::to_string(f.last) + ")";
    std::vector<unsigned> some = f.some;
    std::sort(some.begin(), some.end());
    std::string list;
    for (unsigned run : some)
        list += (list.empty() ? "" : ", ") + std::to_string(run);
    return " (" + std::to_string(f.count) + " runs: " + list + (f.count > some.size() ? ", ..." : "") + ")";
}

std::string label(const finding &f, const options &o) {
    return f.where->name + " " + std::string(f.what->name) + runs_of(f, o);
}

// A reason as a line of markdown: control characters escaped, quotes left
// as they are.
std::string markdown_line(std::string_view text) { return escaped(text, ""); }

std::string unshown_line(const tally &t) {
    return std::to_string(t.unshown()) + " more runs did not pass in ways not shown here (see --json)";
}

const char *colour_of(std::string_view text) {
    if (text.starts_with("pass"))
        return "\033[32m";
    if (text.starts_with("skip"))
        return "\033[33m";
    if (text.starts_with("error"))
        return "\033[35m";
    return "\033[31m";
}

}  // namespace

void write_list(std::ostream &to) {
    size_t width = 0;
    for (const scenario &s : scenarios)
        width = std::max(width, s.name.size());
    for (const scenario &s : scenarios)
        to << std::left << std::setw(static_cast<int>(width + 2)) << s.name << "status " << s.status << ", stdout "
           << std::setw(18) << cancelexit::quoted(s.out) << s.what << "\n";
}

void write_help(std::ostream &to) {
    to << "Usage: cancelexit [-p NAME=COMMAND]... [-u NAME=REASON]... [-s NAME[,NAME...]] [-t SECONDS]\n"
          "                  [-j JOBS] [-r RUNS] [-f text|json|tap|markdown|junit|html]\n"
          "                  [--tap-version N] [--json FILE] [--capture BYTES] [--backtrace] [-l] [-h] [--version]\n"
          "       cancelexit merge [-f FORMAT] [--json FILE] REPORT.json...\n"
          "Runs every scenario of the cancelexit probe on each platform and gives one verdict\n"
          "per run: pass, fail, hang, crash, skip, or error when the probe itself could not\n"
          "run the scenario. merge reads JSON reports, from one machine or many, and gives\n"
          "one report of them all.\n\n"
          "  -p, --platform NAME=COMMAND  a platform: its host, optionally after a wrapper\n"
          "                               (split on spaces, never given to a shell; the\n"
          "                               scenario is appended); default: the host built\n"
          "                               beside this program (or installed with it)\n"
          "  -u, --unavailable NAME=REASON  a platform that cannot run here, shown as skipped\n"
          "  -s, --scenario NAMES         only these scenarios, separated by commas\n"
          "  -t, --timeout SECONDS        time limit of one run (default 10), multiplied by\n"
          "                               CANCELEXIT_TIMEOUT_FACTOR when that is set\n"
          "  -j, --jobs JOBS              runs at once (default: the online CPUs)\n"
          "  -r, --repeat RUNS            run each scenario RUNS times\n"
          "  -f, --format FORMAT          text (default), json, tap, markdown, junit or html\n"
          "                               (a self-contained page: the grid, and a click on a\n"
          "                               cell for its details)\n"
          "      --tap-version N          13 (default, what prove reads) or 14\n"
          "      --json FILE              also write the JSON report to FILE (written whole,\n"
          "                               or not at all)\n"
          "      --capture BYTES          keep at most BYTES of each run's stdout and of its\n"
          "                               stderr, the head and the tail (default 1048576)\n"
          "      --backtrace              gdb's backtrace of every thread of a hung run before\n"
          "                               it is killed, and of a crashed run run once more\n"
          "                               under gdb\n"
          "  -l, --list                   the scenarios and what a correct platform gives\n"
          "  -h, --help                   this help\n"
          "      --version                the version\n\n"
          "Exit status: 0 when every run passed or was skipped, 1 when any failed, hung or\n"
          "crashed; 2 when the report could not give its verdicts: a usage error, a host\n"
          "that cannot be started, an error run, output that could not be written, or the\n"
          "report's own limits; 128+N when stopped by signal N.\n";
}

void write_text(std::ostream &to, const options &o, const tally &t, style st) {
    grid rows = table(o, t);
    std::vector<size_t> widths(rows[0].size(), 0);
    for (const auto &row : rows)
        for (size_t c = 0; c < row.size(); ++c)
            widths[c] = std::max(widths[c], row[c].size());
    for (size_t r = 0; r < rows.size(); ++r) {
        for (size_t c = 0; c < rows[r].size(); ++c) {
            const std::string &text = rows[r][c];
            bool last = c + 1 == rows[r].size();
            std::string pad = last ? "" : std::string(widths[c] - text.size() + 2, ' ');
            if (st.colour && r > 0 && c > 0)
                to << colour_of(text) << text << "\033[0m" << pad;
            else
                to << text << pad;
        }
        to << "\n";
    }
    for (const finding &f : t.findings())
        to << "\n" << to_string(f.v) << ": " << label(f, o) << "\n" << f.details;
    if (t.unshown())
        to << "\n" << unshown_line(t) << "\n";
    to << "\n" << summary_line(t) << (st.wall ? " in " + seconds_text(*st.wall) : "") << "\n";
}

void write_markdown(std::ostream &to, const options &o, const tally &t) {
    grid rows = table(o, t);
    for (size_t r = 0; r < rows.size(); ++r) {
        to << "|";
        for (size_t c = 0; c < rows[r].size(); ++c) {
            const std::string &text = rows[r][c];
            to << " " << (r == 0 || c == 0 || text == "pass" ? text : "**" + text + "**") << " |";
        }
        to << "\n";
        if (r == 0) {
            to << "|";
            for (size_t c = 0; c < rows[0].size(); ++c)
                to << "---|";
            to << "\n";
        }
    }
    bool first = true;
    for (const finding &f : t.findings()) {
        to << (first ? "\n" : "") << "- **" << to_string(f.v) << "** " << label(f, o) << ": "
           << markdown_line(f.reason) << "\n";
        first = false;
    }
    if (t.unshown())
        to << "- " << unshown_line(t) << "\n";
}

}  // namespace cancelexit
