/*
 * Turns finished run records into the text, Markdown, JSON and TAP reports, and also prints the
 * scenario list and the help. The text and Markdown writers share one grid of verdicts, a row for
 * each scenario and a column for each platform, and follow it with details of the runs that did
 * not pass. JSON and TAP skip the grid and go through the records one by one in the order given.
 * Records point at their platform and scenario instead of copying them, so the options they were
 * made from must still be alive here.
 */
#include "report.h"

#include <algorithm>
#include <iomanip>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>

namespace cancelexit {
namespace {

// Says how a run ended, for the "got" line. A normal exit leaves the switch and is worded by
// outcome(), the same function that words the expected result, so the two lines can be compared by
// eye. The calls to quoted are qualified because <iomanip> brings in std::quoted, which
// argument-dependent lookup would also find for a std::string.
std::string got(const run_record &r) {
    switch (r.result.how) {
    case ending::timed_out: return "no end within the time limit, stdout " + cancelexit::quoted(r.result.out);
    case ending::signalled: return signal_name(r.result.signal) + ", stdout " + cancelexit::quoted(r.result.out);
    case ending::exited: break;
    }
    return outcome(r.result.status, r.result.out);
}

std::string expected(const scenario &s) { return outcome(s.status, s.out); }

// Without options the run number is shown whatever the repeat count, as TAP does; with them it
// appears only when scenarios are repeated, so a single run reads as just platform and scenario.
std::string run_label(const run_record &r, const options *o = nullptr) {
    std::string label = r.where->name + " " + std::string(r.what->name);
    if (!o || o->repeat > 1)
        label += " (run " + std::to_string(r.run) + ")";
    return label;
}

// Lines that say nothing (blank, or a checker's bare "==123== " prefix) are
// passed over, so that the lines shown carry the reason.
std::vector<std::string> last_lines(const std::string &text, size_t count) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // The set holds a space, '=' and the digits: "==123== " has nothing outside it and is dropped,
    // while "==123== Invalid read" is kept whole, prefix included.
    for (std::string line; std::getline(in, line);)
        if (line.find_first_not_of(" =0123456789") != std::string::npos)
            lines.push_back(line);
    // Cutting comes after filtering, so count applies to the lines that say something: with 8 kept
    // and a count of 5, the first 3 go.
    if (lines.size() > count)
        lines.erase(lines.begin(), lines.end() - static_cast<long>(count));
    return lines;
}

// One cell: the verdict, or how many runs gave each verdict when they differ.
std::string cell(const std::vector<const run_record *> &runs) {
    std::map<verdict, size_t> counts;
    for (const run_record *r : runs)
        ++counts[r->verdict.what];
    // Runs that agree give the bare word however many there were. Both colour_of and the Markdown
    // writer rely on that: a cell that is exactly "pass" means every run passed.
    if (counts.size() == 1)
        return std::string(to_string(counts.begin()->first));
    std::string text;
    // Follows the order of all_verdicts, not the order of the runs: five runs with one hang among
    // passes give a cell holding "4 pass" and "1 hang", separated by a space. With no runs at all
    // the text stays empty.
    for (verdict v : all_verdicts)
        if (counts.count(v))
            text += (text.empty() ? "" : " ") + std::to_string(counts[v]) + " " + std::string(to_string(v));
    return text;
}

using grid = std::vector<std::vector<std::string>>;  // header row, then one row a scenario

// Builds the header and one row for each chosen scenario, all of the same length: the scenario's
// name, then a cell for each platform in the order of the options.
grid table(const options &o, const std::vector<run_record> &records) {
    grid rows;
    rows.push_back({"scenario"});
    for (const platform &p : o.platforms)
        rows[0].push_back(p.name);
    for (const scenario *s : o.chosen) {
        std::vector<std::string> row{std::string(s->name)};
        for (const platform &p : o.platforms) {
            std::vector<const run_record *> runs;
            // Matches by address, not by name, so o must be the very options object the records
            // were made from. With a copy, its platforms lie elsewhere, no record matches and the
            // cells come out empty.
            for (const run_record &r : records)
                if (r.where == &p && r.what == s)
                    runs.push_back(&r);
            row.push_back(cell(runs));
        }
        rows.push_back(row);
    }
    return rows;
}

// Starts each verdict at zero, so that the summaries also list those no run gave and keep the same
// entries from one report to the next.
std::map<verdict, size_t> summary(const std::vector<run_record> &records) {
    std::map<verdict, size_t> counts;
    for (verdict v : all_verdicts)
        counts[v] = 0;
    for (const run_record &r : records)
        ++counts[r.verdict.what];
    return counts;
}

std::string summary_line(const std::vector<run_record> &records) {
    std::string line;
    for (auto [v, n] : summary(records))
        line += (line.empty() ? "" : ", ") + std::to_string(n) + " " + std::string(to_string(v));
    return line;
}

// Picks an ANSI colour from how the cell begins: green for pass, yellow for skip, magenta for
// error, red for the rest. A mixed cell such as "4 pass 1 hang" begins with a digit and so turns
// red, even though most of its runs passed.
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
    // The longest name has to be known before the first line is printed, hence two passes; the 2
    // added below is the gap between columns.
    size_t width = 0;
    for (const scenario &s : scenarios)
        width = std::max(width, s.name.size());
    for (const scenario &s : scenarios)
        to << std::left << std::setw(static_cast<int>(width + 2)) << s.name << "status " << s.status << ", stdout "
           << std::setw(18) << cancelexit::quoted(s.out) << s.what << "\n";
}

void write_help(std::ostream &to) {
    to << "Usage: cancelexit [-p NAME=COMMAND]... [-s NAME[,NAME...]] [-t SECONDS] [-j JOBS] [-r RUNS]\n"
          "                  [-f text|json|tap|markdown] [-l] [-h] [--version]\n"
          "Runs every scenario of the cancelexit probe on each platform and gives one verdict\n"
          "per run: pass, fail, hang, crash, skip, or error when the probe itself could not\n"
          "run the scenario.\n\n"
          "  -p, --platform NAME=COMMAND  a platform: its host, optionally after a wrapper\n"
          "                               (split on spaces, never given to a shell; the\n"
          "                               scenario is appended); default: the host built\n"
          "                               beside this program\n"
          "  -u, --unavailable NAME=REASON  a platform that cannot run here, shown as skipped\n"
          "  -s, --scenario NAMES         only these scenarios, separated by commas\n"
          "  -t, --timeout SECONDS        time limit of one run (default 10), multiplied by\n"
          "                               CANCELEXIT_TIMEOUT_FACTOR when that is set\n"
          "  -j, --jobs JOBS              runs at once (default: the online CPUs)\n"
          "  -r, --repeat RUNS            run each scenario RUNS times\n"
          "  -f, --format FORMAT          text (default), json, tap or markdown\n"
          "      --json FILE              also write the JSON report to FILE\n"
          "  -l, --list                   the scenarios and what a correct platform gives\n"
          "  -h, --help                   this help\n"
          "      --version                the version\n\n"
          "Exit status: 0 when every run passed or was skipped, 1 when any failed, hung or\n"
          "crashed, 2 for a usage error, a host that cannot be started or any error run.\n";
}

void write_text(std::ostream &to, const options &o, const std::vector<run_record> &records, style st) {
    grid rows = table(o, records);
    // Sizing by the header is enough because table() makes all rows equally long.
    std::vector<size_t> widths(rows[0].size(), 0);
    for (const auto &row : rows)
        for (size_t c = 0; c < row.size(); ++c)
            widths[c] = std::max(widths[c], row[c].size());
    for (size_t r = 0; r < rows.size(); ++r) {
        for (size_t c = 0; c < rows[r].size(); ++c) {
            const std::string &text = rows[r][c];
            bool last = c + 1 == rows[r].size();
            // The subtraction cannot wrap below zero, as widths[c] is the largest size in the
            // column. The padding is built by hand and written after the colour reset, because
            // setw would count the escape codes as visible characters. The last column gets none,
            // which avoids trailing spaces.
            std::string pad = last ? "" : std::string(widths[c] - text.size() + 2, ' ');
            if (st.colour && r > 0 && c > 0)
                to << colour_of(text) << text << "\033[0m" << pad;
            else
                to << text << pad;
        }
        to << "\n";
    }
    for (const run_record &r : records) {
        if (r.verdict.what == verdict::pass)
            continue;
        to << "\n" << to_string(r.verdict.what) << ": " << run_label(r, &o) << "\n";
        // A skipped record has no output to compare, so its reason stands in for the expected and
        // got lines.
        if (r.verdict.what == verdict::skip) {
            to << "  " << r.verdict.reason << "\n";
            continue;
        }
        to << "  expected: " << expected(*r.what) << "\n  got:      " << got(r) << "\n";
        for (const std::string &line : last_lines(r.result.err, 5))
            to << "  stderr:   " << line << "\n";
    }
    to << "\n" << summary_line(records) << "\n";
}

void write_markdown(std::ostream &to, const options &o, const std::vector<run_record> &records) {
    grid rows = table(o, records);
    for (size_t r = 0; r < rows.size(); ++r) {
        to << "|";
        for (size_t c = 0; c < rows[r].size(); ++c) {
            const std::string &text = rows[r][c];
            // Bold marks each verdict cell that is not exactly "pass", so skips and mixed cells
            // are bold too; the header row and the scenario names stay plain.
            to << " " << (r == 0 || c == 0 || text == "pass" ? text : "**" + text + "**") << " |";
        }
        to << "\n";
        // Markdown needs this separator right after the header row, with as many columns, for the
        // lines to be read as a table.
        if (r == 0) {
            to << "|";
            for (size_t c = 0; c < rows[0].size(); ++c)
                to << "---|";
            to << "\n";
        }
    }
    // The blank line that ends the table is written with the first list item only, so a report in
    // which everything passed ends at the table.
    bool first = true;
    for (const run_record &r : records) {
        if (r.verdict.what == verdict::pass)
            continue;
        to << (first ? "\n" : "") << "- **" << to_string(r.verdict.what) << "** " << run_label(r, &o) << ": "
           << r.verdict.reason << "\n";
        first = false;
    }
}

void write_json(std::ostream &to, const std::vector<run_record> &records) {
    using nlohmann::json;
    json results = json::array();
    for (const run_record &r : records) {
        const child_result &c = r.result;
        // A record that did not run still holds a default child_result, whose way of ending means
        // nothing; checking ran keeps it from being reported as an exit or a signal. At most one
        // of the two is true, and after a timeout both status and signal are null.
        bool exited = r.ran && c.how == ending::exited, signalled = r.ran && c.how == ending::signalled;
        results.push_back({
            {"platform", r.where->name},
            {"scenario", r.what->name},
            {"run", r.run},
            {"verdict", to_string(r.verdict.what)},
            {"expected", {{"status", r.what->status}, {"stdout", r.what->out}}},
            {"status", exited ? json(c.status) : json(nullptr)},
            {"signal", signalled ? json(signal_name(c.signal)) : json(nullptr)},
            {"stdout", c.out},
            {"stderr", c.err},
            {"seconds", c.seconds},
            {"reason", r.verdict.reason.empty() ? json(nullptr) : json(r.verdict.reason)},
        });
    }
    json counts = json::object();
    for (auto [v, n] : summary(records))
        counts[std::string(to_string(v))] = n;
    json report = {{"results", results}, {"summary", counts}};
    // Output of a broken platform need not be UTF-8; keep the report valid.
    to << report.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
}

void write_tap(std::ostream &to, const std::vector<run_record> &records) {
    using nlohmann::json;
    // Quotes a string for the YAML block by writing it as a JSON string, which YAML reads as a
    // double-quoted scalar. Newlines become \n, so program output cannot break the block's
    // indentation, and bytes that are not UTF-8 are replaced instead of making dump throw.
    auto yaml_string = [](const std::string &s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); };
    // The plan promises one test point for each record, which the loop keeps by writing a numbered
    // line even for skips.
    to << "TAP version 14\n1.." << records.size() << "\n";
    size_t n = 0;
    for (const run_record &r : records) {
        verdict v = r.verdict.what;
        // TAP knows only ok and not ok, so a skip counts as ok and carries the SKIP directive with
        // its reason.
        to << (v == verdict::pass || v == verdict::skip ? "ok " : "not ok ") << ++n << " - " << run_label(r);
        if (v == verdict::skip)
            to << " # SKIP " << r.verdict.reason;
        to << "\n";
        // Only the other verdicts get the diagnostic block; it is indented by two spaces to belong
        // to the test point above it.
        if (v == verdict::pass || v == verdict::skip)
            continue;
        to << "  ---\n"
           << "  verdict: " << to_string(v) << "\n"
           << "  reason: " << yaml_string(r.verdict.reason) << "\n"
           << "  expected:\n"
           << "    status: " << r.what->status << "\n"
           << "    stdout: " << yaml_string(std::string(r.what->out)) << "\n"
           << "  got:\n"
           << "    status: " << (r.result.how == ending::exited ? std::to_string(r.result.status) : "null") << "\n"
           << "    signal: "
           << (r.result.how == ending::signalled ? signal_name(r.result.signal) : std::string("null")) << "\n"
           << "    stdout: " << yaml_string(r.result.out) << "\n"
           << "    stderr: " << yaml_string(r.result.err) << "\n"
           << "    seconds: " << r.result.seconds << "\n"
           << "  ...\n";
    }
}

}  // namespace cancelexit
