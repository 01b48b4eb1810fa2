// cancelexit known: what the runs found, as a list of known findings that
// --known reads back.

#include "output.h"

#include "escape.h"
#include "rate.h"
#include "sink.h"

#include <algorithm>
#include <array>
#include <iostream>
#include <numeric>
#include <ostream>

namespace cancelexit {
namespace {

// The platform's name as a glob that names it alone: glob characters
// backslashed, and what would end the word (a blank, a control character)
// matched by '?'.
std::string as_glob(const std::string &name) {
    std::string glob;
    for (char c : name) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (c == '*' || c == '?' || c == '[' || c == '\\')
            glob += {'\\', c};
        else if (byte <= ' ' || byte == 0x7f)
            glob += '?';
        else
            glob += c;
    }
    return glob;
}

// The headline of the group that holds these runs, as its runs share it: a
// list made again from new runs differs only where the findings do.
std::string headline_of(const tally &t, const platform &p, const scenario &s, verdict v) {
    for (const finding &f : t.findings())
        if (f.where == &p && f.v == v && std::find(f.what.begin(), f.what.end(), &s) != f.what.end())
            return v == verdict::skip ? f.reason : f.headline_alike;
    return "";  // past the findings kept
}

struct entry {
    std::string platform, scenario, verdict, reason;
};

// A platform as its file or -p named it (such a name has no '@'): a merge
// adds @HOST, and #ID, to a name that more than one machine shares.
std::string base_name(const std::string &name) { return name.substr(0, name.find('@')); }

// The counts of one platform's scenario over every machine that ran it,
// and the platform first to give each verdict (whose headline is its
// reason).
struct cell_of_every_machine {
    std::string name;
    const scenario *s;
    verdict_counts counts{};
    std::array<const platform *, std::size(all_verdicts)> first{};
};

std::vector<cell_of_every_machine> cells_by_base_name(const options &o, const tally &t) {
    std::vector<cell_of_every_machine> cells;
    for (const platform &p : o.platforms) {
        if (!p.unavailable.empty())
            continue;
        for (const scenario *s : o.chosen) {
            std::string name = base_name(p.name);
            auto at = std::find_if(cells.begin(), cells.end(),
                                   [&](const cell_of_every_machine &c) { return c.name == name && c.s == s; });
            if (at == cells.end())
                at = cells.insert(cells.end(), {name, s});
            const verdict_counts &counts = t.cell(p, *s);
            for (size_t v = 0; v < counts.size(); ++v) {
                at->counts[v] += counts[v];
                if (counts[v] && !at->first[v])
                    at->first[v] = &p;
            }
        }
    }
    return cells;
}

// "from 2 reports, each cell run 30 times at the fewest": what the list
// knows its findings from.
std::string from_what(size_t reports, uint64_t fewest) {
    std::string text = "from " + std::to_string(reports) + (reports == 1 ? " report" : " reports");
    if (fewest == 0)
        return text + ", in which no cell ran";
    return text + ", each cell run " + (fewest == 1 ? "once" : std::to_string(fewest) + " times") + " at the fewest";
}

}  // namespace

// Each finding a line, by the platform's own name: one line serves every
// machine of a merge that has the platform, their runs counted together
// (flaky when they differ), as --known reads a name (see names()).
void write_known_file(std::ostream &to, const options &o, const tally &t) {
    std::vector<entry> entries;
    std::string not_run;
    for (const platform &p : o.platforms)
        if (!p.unavailable.empty())
            not_run += (not_run.empty() ? "" : ", ") + escaped(p.name, "");
    uint64_t fewest = 0;  // runs of a cell that ran, over every machine
    for (const cell_of_every_machine &c : cells_by_base_name(o, t)) {
        uint64_t runs = std::accumulate(c.counts.begin(), c.counts.end(), uint64_t(0));
        if (runs > 0 && (fewest == 0 || runs < fewest))
            fewest = runs;
        for (verdict v : all_verdicts) {
            uint64_t n = c.counts[static_cast<size_t>(v)];
            if (v == verdict::pass || n == 0)
                continue;
            bool flaky = n < runs;
            std::string reason = escaped(headline_of(t, *c.first[static_cast<size_t>(v)], *c.s, v), "");
            if (flaky)
                reason += " (" + std::to_string(n) + " of " + std::to_string(runs) + " runs)";
            entries.push_back({as_glob(c.name), std::string(c.s->name),
                               std::string(to_string(v)) + (flaky ? " flaky" : ""), reason});
        }
    }
    size_t platform_width = 0, scenario_width = 0, verdict_width = 0;
    for (const entry &e : entries) {
        platform_width = std::max(platform_width, e.platform.size());
        scenario_width = std::max(scenario_width, e.scenario.size());
        verdict_width = std::max(verdict_width, e.verdict.size());
    }
    auto padded = [](const std::string &text, size_t width) { return text + std::string(width - text.size() + 1, ' '); };
    to << "# Known findings, a line each: PLATFORM SCENARIO VERDICT [flaky] REASON, as\n"
          "# cancelexit known wrote them from what the runs gave; PLATFORM may be a glob\n"
          "# (glibc-*), and names the platform on every machine of a merge (NAME@HOST,\n"
          "# on that host's). Say why in each reason, then give the file to --known.\n";
    std::string read = from_what(o.reports, fewest);
    to << "# Made " << read << ".\n";
    if (fewest > 0 && fewest < fewest_runs_of_a_hunt)
        std::cerr << "cancelexit: known: made " << read << ": too few runs to tell a flaky cell, whose other verdict "
                  << "shows only in repeats (give reports of at least " << fewest_runs_of_a_hunt
                  << " runs a cell: -r " << fewest_runs_of_a_hunt << ", or scripts/matrix --ci's)\n";
    if (!not_run.empty())
        to << "# Nothing is known of the platforms that did not run: " << not_run << "\n";
    if (entries.empty())
        to << "# Every run passed: nothing is known.\n";
    else
        to << "\n";
    for (const entry &e : entries) {
        std::string line = padded(e.platform, platform_width) + padded(e.scenario, scenario_width) +
                           padded(e.verdict, verdict_width) + e.reason;
        to << line.substr(0, line.find_last_not_of(' ') + 1) << "\n";
    }
}

}  // namespace cancelexit
