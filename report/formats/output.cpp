/*
 * Turns the tally of a report's runs into plain text or markdown, and lends the pieces of that
 * (cells, labels, platform and known lines) to other callers. write_text and write_markdown take
 * the same path: the grid from table, a row at a time, then the findings from in_table_order
 * headed by label, then the summary, the platforms that did not run and what --known found.
 * Nothing is kept between calls; all is read from the const options and tally. The two belong
 * together, since findings point at the platforms and scenarios those options hold. Text from
 * outside passes through escaped, and for markdown through markdown_line as well, before it is
 * written.
 */
#include "output.h"

#include "escape.h"
#include "select.h"
#include "rate.h"
#include "words.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <map>
#include <numeric>
#include <ostream>
#include <sstream>

namespace cancelexit {
namespace {

// "crash 63% (45-78%)": whole percents, cut rather than rounded, so that
// 1 run in 300 does not read as none.
std::string percent(double share) {
    double p = share * 100;
    char text[16];
    // A share between 0 and 1 percent keeps one decimal: 1 run in 300 is 0.33 and reads "0.3".
    // Everything else is floored: 299 in 300 is 99.67 and reads "99", so "100" is left to a share
    // that is really whole.
    std::snprintf(text, sizeof text, p > 0 && p < 1 ? "%.1f" : "%.0f", p > 0 && p < 1 ? p : std::floor(p));
    return text;
}

}  // namespace

std::string rate_of(verdict v, uint64_t hits, uint64_t runs) {
    rate r = wilson(hits, runs);
    return std::string(to_string(v)) + " " + percent(r.share) + "% (" + percent(r.low) + "-" + percent(r.high) + "%)";
}

// One cell: the verdict, or when its runs differ, how often each verdict
// but pass came, with its 95% interval.
std::string cell(const verdict_counts &counts) {
    // Two passes: the first counts the runs and how many different verdicts came, the second
    // writes them. With 11 passes and 19 crashes in 30 runs, kinds is 2 and the text is "crash 63%
    // (45-78%)"; with 30 crashes, kinds is 1 and it is plain "crash".
    std::string text;
    uint64_t runs = 0;
    size_t kinds = 0;
    for (uint64_t n : counts)
        runs += n, kinds += n > 0;
    if (kinds == 0)
        return "-";  // not run there (in a merge of reports)
    // Pass is left out only when another verdict came too, so a mixed cell opens with a verdict
    // other than pass. colour_of, which looks at the start of the text, relies on this to keep
    // such a cell from turning green.
    for (verdict v : all_verdicts)
        if (uint64_t n = counts[static_cast<size_t>(v)]; n && (kinds == 1 || v != verdict::pass))
            text += (text.empty() ? "" : " ") + (kinds == 1 ? std::string(to_string(v)) : rate_of(v, n, runs));
    return text;
}

namespace {


// A name from outside (-p, -u, a merged report), as host output is shown.
std::string shown_name(const std::string &name) { return escaped(name, "\\"); }

// Scenarios as rows, platforms as columns; the other way round when the
// platforms outnumber the scenarios, so that the table stays narrow. Made
// a row at a time: a merge of many machines has thousands of cells.
class table {
  public:
    // Only references are kept, so the options and the tally must outlive the table. With equal
    // counts the scenarios stay as rows.
    table(const options &o, const tally &t) : o_(o), t_(t), turned_(o.platforms.size() > o.chosen.size()) {}
    size_t rows() const { return 1 + (turned_ ? o_.platforms.size() : o_.chosen.size()); }
    // The header row, then one a scenario (or platform).
    std::vector<std::string> row(size_t r) const {
        // Row 0 is the header, so row r stands for element r - 1. Platform names come from outside
        // and are escaped; scenario names are written as they are.
        std::vector<std::string> out{r == 0 ? (turned_ ? "platform" : "scenario")
                                     : turned_ ? shown_name(o_.platforms[r - 1].name)
                                               : std::string(o_.chosen[r - 1]->name)};
        size_t across = turned_ ? o_.chosen.size() : o_.platforms.size();
        for (size_t c = 0; c < across; ++c) {
            const platform &p = o_.platforms[turned_ ? r - 1 : c];
            const scenario &s = *o_.chosen[turned_ ? c : r - 1];
            out.push_back(r == 0 ? (turned_ ? std::string(s.name) : shown_name(p.name)) : cell(t_.cell(p, s)));
        }
        return out;
    }

  private:
    const options &o_;
    const tally &t_;
    bool turned_;
};

// "0.42 s", "12.3 s", "1234 s": three figures at most, as people read them.
std::string seconds_text(std::chrono::duration<double> wall) {
    char text[32];
    double s = wall.count();
    std::snprintf(text, sizeof text, s < 10 ? "%.2f s" : s < 100 ? "%.1f s" : "%.0f s", s);
    return text;
}

// Runs that --failfast left unstarted.
uint64_t not_started(const options &o, const tally &t) {
    uint64_t ran = 0;
    for (uint64_t n : t.summary())
        ran += n;
    // The comparison comes before the subtraction because the counts are unsigned: should more
    // runs have ended than were planned, the result is 0 and not a huge number.
    return o.failfast && ran < o.runs() ? o.runs() - ran : 0;
}

std::string summary_line(const tally &t) {
    std::string line;
    // Verdicts that never came are listed too, with a 0, unlike in platform_lines, so the summary
    // has the same shape for every report.
    for (verdict v : all_verdicts)
        line += (line.empty() ? "" : ", ") + std::to_string(t.summary()[static_cast<size_t>(v)]) + " " +
                std::string(to_string(v));
    return line;
}

// Which runs a finding of one scenario covers, when it ran more than once.
std::string runs_of(const finding &f, const options &o, const tally &t) {
    // From here the shortest true wording wins, so the order of the tests matters: one run, then
    // all of the cell's runs, then an unbroken range, then a list. Only the first scenario is
    // looked at, which is why label calls this just for findings of a single one.
    if (o.repeat == 1 || !f.where->unavailable.empty())
        return "";
    if (f.count == 1)
        return " (run " + std::to_string(f.first) + ")";
    const verdict_counts &cell = t.cell(*f.where, *f.what.front());
    if (f.count == std::accumulate(cell.begin(), cell.end(), uint64_t(0)))
        return " (all " + std::to_string(f.count) + " runs)";
    // As many runs as the span from first to last holds means there is no gap: first 3, last 7 and
    // count 5 give "(runs 3 to 7)". With count 4 one is absent, and the runs are listed instead.
    if (f.count == uint64_t(f.last) - f.first + 1)
        return " (runs " + std::to_string(f.first) + " to " + std::to_string(f.last) + ")";
    // A copy, since the finding is const and its runs need not be in order. It may hold fewer runs
    // than count says; the list then ends in ", ...".
    std::vector<unsigned> some = f.some;
    std::sort(some.begin(), some.end());
    std::string list;
    for (unsigned run : some)
        list += (list.empty() ? "" : ", ") + std::to_string(run);
    return " (" + std::to_string(f.count) + " runs: " + list + (f.count > some.size() ? ", ..." : "") + ")";
}

// " [known]", " [new]", or " [new: twice]" when only some of its scenarios
// are new; nothing without --known.
std::string knowledge_of(const finding &f, const tally &t) {
    std::string fresh;
    size_t count = 0;
    for (const scenario *s : f.what)
        if (t.known(*f.where, *s, f.v) == knowledge::fresh)
            fresh += (count++ ? ", " : "") + std::string(s->name);
    // The first scenario answers for the whole finding on whether there is anything to say. Past
    // that test, no fresh scenario gives " [known]", all fresh gives " [new]", and a mixture names
    // the fresh ones.
    knowledge first = t.known(*f.where, *f.what.front(), f.v);
    if (first == knowledge::unlisted || first == knowledge::not_run)
        return "";
    return count == 0 ? " [known]" : count == f.what.size() ? " [new]" : " [new: " + fresh + "]";
}

// What each scenario of a finding expected: the first's, then each that
// expected otherwise.
std::string expected_of(const finding &f) {
    const scenario &first = *f.what.front();
    std::string text = outcome(first.status, first.out);
    // Each scenario is compared with the first only. Two that differ from it in the same way are
    // both written out, each under its own name.
    for (const scenario *s : f.what)
        if (s->status != first.status || s->out != first.out)
            text += "; " + std::string(s->name) + ": " + outcome(s->status, s->out);
    return text;
}

}  // namespace

std::vector<std::pair<const scenario *, std::string>> rates_of(const platform &p, const tally &t) {
    std::vector<std::pair<const scenario *, std::string>> rates;
    for (const scenario *s : t.given().chosen) {
        const verdict_counts &counts = t.cell(p, *s);
        // More than one verdict must have come. A cell whose runs all agree, or that never ran, is
        // left out.
        if (std::count_if(counts.begin(), counts.end(), [](uint64_t n) { return n > 0; }) > 1)
            rates.emplace_back(s, cell(counts));
    }
    return rates;
}

std::string label(const finding &f, const options &o, const tally &t) {
    std::string text = shown_name(f.where->name);
    if (f.what.size() == 1) {
        text += " " + std::string(f.what.front()->name) + runs_of(f, o, t);
    } else {
        std::string names;
        // Going through o.chosen rather than f.what gives the names in the order the table shows
        // them, whatever order the finding collected them in.
        for (const scenario *s : o.chosen)
            if (std::find(f.what.begin(), f.what.end(), s) != f.what.end())
                names += (names.empty() ? "" : ", ") + std::string(s->name);
        text += f.what.size() == o.chosen.size() ? ", every scenario alike"
                                                 : ", " + std::to_string(f.what.size()) + " scenarios alike: " + names;
        uint64_t runs = 0;  // of its scenarios there, which merged reports and --until-fail make uneven
        // The running total is handed to accumulate as its start, so the cells add up across
        // scenarios: 9 scenarios of 30 runs make 270.
        for (const scenario *s : f.what)
            runs = std::accumulate(t.cell(*f.where, *s).begin(), t.cell(*f.where, *s).end(), runs);
        // More runs than scenarios means at least one was repeated. When each ran once, "9
        // scenarios alike" already tells how many runs there were, and the count is left off.
        if (runs > f.what.size() && f.where->unavailable.empty())
            text += " (" + std::to_string(f.count) + " of " + std::to_string(runs) + " runs)";
    }
    // The verdict and its colon must stay in front: write_markdown cuts the label at the first
    // colon to set the verdict in bold.
    return std::string(to_string(f.v)) + ": " + text + knowledge_of(f, t);
}

std::string group_details(const finding &f) {
    // A skipped run has only its reason to show: there is no outcome to hold against an expected
    // one, and no command is offered.
    if (f.v == verdict::skip)
        return "  " + escaped(f.reason, "") + "\n";
    // The details go in as they stand, so they must bring their own indentation and a final
    // newline; the reproduce line follows directly.
    std::string text = "  reason:   " + escaped(f.headline, "") + "\n  expected: " + expected_of(f) + "\n" + f.details;
    // A line to paste into a shell: its words are quoted for it already, so
    // only what a terminal would act on is escaped.
    if (std::string line = f.reproduce_line(); !line.empty())
        text += "  reproduce: " + escaped(line, "") + "\n";
    return text;
}

std::vector<std::string> platform_lines(const options &o, const tally &t) {
    std::vector<std::string> lines;
    for (const platform &p : o.platforms) {
        verdict_counts sum{};
        for (const scenario *s : o.chosen)
            for (size_t v = 0; v < sum.size(); ++v)
                sum[v] += t.cell(p, *s)[v];
        // Index 0 is taken to be pass, so pass must stay the first verdict. A platform without a
        // single run has 0 on both sides and is passed over by the same test.
        if (sum[0] == std::accumulate(sum.begin(), sum.end(), uint64_t(0)) || !p.unavailable.empty())
            continue;  // every run passed, or none ran (see not_run_lines)
        std::string line;
        for (verdict v : all_verdicts)
            if (uint64_t n = sum[static_cast<size_t>(v)])
                line += (line.empty() ? "" : ", ") + std::to_string(n) + " " + std::string(to_string(v));
        lines.push_back(shown_name(p.name) + ": " + line);
    }
    return lines;
}

std::vector<const known_finding *> slips_of(const known_check &c) {
    std::vector<const known_finding *> first_of_each;
    // Only the platform's name is compared, so a name mistyped on five lines, for five scenarios,
    // comes back once, as the first of them in the list.
    for (const known_finding *k : c.no_platform)
        if (std::none_of(first_of_each.begin(), first_of_each.end(),
                         [&](const known_finding *seen) { return seen->platform == k->platform; }))
            first_of_each.push_back(k);
    return first_of_each;
}

std::vector<std::string> not_run_lines(const options &o, const tally &t) {
    std::vector<const platform *> not_run = t.not_run();
    if (not_run.empty())
        return {};
    std::vector<std::string> lines = {std::to_string(o.platforms.size() - not_run.size()) + " of " +
                                      std::to_string(o.platforms.size()) + " platforms ran; these did not:"};
    for (const platform *p : not_run)
        lines.push_back("  " + shown_name(p->name) + ": " + escaped(p->unavailable, ""));
    return lines;
}

namespace {

std::string entry_of(const known_finding &k) {
    return shown_name(k.platform) + " " + k.scenario + " " + std::string(to_string(k.v));
}

template <typename Each, typename Item> std::string listed_as(const std::vector<Item> &items, Each each) {
    std::string list;
    for (const Item &item : items)
        list += (list.empty() ? "" : ", ") + each(item);
    return list;
}

std::string platform_names(const std::vector<const platform *> &platforms) {
    return listed_as(platforms, [](const platform *p) { return shown_name(p->name); });
}

}  // namespace

std::string shard_text(const missing_shard &m) {
    return "shard " + std::to_string(m.shard) + " of " + std::to_string(m.of->shards) + " (" +
           listed_as(m.platforms, shown_name) + ")";
}

namespace {

// What --strict-known fails for beyond the known findings: the shards of a
// plan whose reports a merge did not have, and the platforms that did not
// run, but those --allow-missing names and those that ran elsewhere.
std::vector<std::string> strict_lines(const options &o, const tally &t) {
    if (!o.strict_known)
        return {};
    std::vector<const platform *> not_run = t.not_run(), missing = t.missing();
    std::vector<std::string> lines;
    if (std::vector<missing_shard> shards = t.missing_shards(); !shards.empty())
        lines.push_back("not merged, which --strict-known fails: " + listed_as(shards, shard_text) +
                        " (each shard's report, of scripts/matrix --shard K/N, is merged with the others)");
    if (!missing.empty())
        lines.push_back("did not run, which --strict-known fails: " + platform_names(missing) +
                        " (--allow-missing names those a run may miss)");
    // Begins with every platform that did not run and takes away those that fail the check. What
    // remains may also have been let off because it ran elsewhere, so only platforms that
    // --allow-missing picks are credited to it, and none when it was not given.
    std::vector<const platform *> allowed = not_run;
    std::erase_if(allowed, [&](const platform *p) {
        return std::find(missing.begin(), missing.end(), p) != missing.end() ||
               !picked(o.allow_missing, p->name, attributes_of(*p)) || o.allow_missing.empty();
    });
    if (!allowed.empty())
        lines.push_back("did not run, as --allow-missing allows: " + platform_names(allowed));
    return lines;
}

}  // namespace

// What --known found: how many findings were known, which are new, which
// are gone, which could not be checked; then what --strict-known fails for.
std::vector<std::string> known_lines(const options &o, const tally &t) {
    // Without a file of known findings there is nothing to compare, but --strict-known still has
    // missing shards and platforms to report.
    if (o.known_file.empty())
        return strict_lines(o, t);
    known_check c = t.check();
    std::vector<const platform *> not_run = t.not_run();
    size_t ran = o.platforms.size() - not_run.size();
    std::string of_those_that_ran =
        not_run.empty() ? "" : " of the " + std::to_string(ran) + (ran == 1 ? " platform that ran" : " platforms that ran");
    // New findings come first, whatever else holds. With none, the case that no platform ran must
    // be told apart, or an empty report would claim that every finding is known.
    std::string said = !c.fresh.empty() ? std::to_string(c.fresh.size()) + " new: " + listed_as(c.fresh, shown_name)
                       : ran == 0       ? "none checked: no platform ran"
                                        : "every finding" + of_those_that_ran + " is known";
    // Each element must stay a single line: write_text ends each with a newline, while
    // write_markdown joins them with "; " into one paragraph.
    std::vector<std::string> lines = {"known findings (" + shown_name(o.known_file) + "): " + said};
    auto entries = [](const std::vector<unseen_finding> &unseen) {
        return listed_as(unseen, [](const unseen_finding &u) {
            return entry_of(*u.k) + " (in " + std::to_string(u.runs) + (u.runs == 1 ? " run)" : " runs)");
        });
    };
    if (!c.gone.empty())
        lines.push_back("gone, known but not seen: " + entries(c.gone));
    if (!c.unsettled.empty())
        lines.push_back("flaky and not seen, in too few runs to call them gone (" +
                        std::to_string(runs_to_call_flaky_gone()) + " would bound the rate below 1%): " +
                        entries(c.unsettled));
    if (!c.not_checked.empty())
        lines.push_back("not checked, no platform they name ran: " +
                        listed_as(c.not_checked, [](const known_finding *k) { return entry_of(*k); }));
    if (!c.no_platform.empty())
        lines.push_back(std::string("naming no platform of this report") +
                        (o.strict_known ? ", which --strict-known fails: " : ": ") +
                        listed_as(slips_of(c), [](const known_finding *k) {
                            return shown_name(k->platform) + " (line " + std::to_string(k->line) + ")";
                        }));
    // The loop keeps the returned vector alive until it ends, so its strings can be moved out
    // instead of copied.
    for (std::string &line : strict_lines(o, t))
        lines.push_back(std::move(line));
    return lines;
}

namespace {

// A line of text (its names and reasons from outside) as markdown shows
// it: control characters escaped, then whatever markdown would take for
// markup; a table's pipes too. `starts_block`: it opens a list item.
std::string markdown_line(std::string_view text, bool starts_block = false) {
    // Escaping runs first so that the characters it puts in also go through markdown_text and show
    // as written.
    return markdown_text(escaped(text, ""), starts_block);
}

std::string unshown_line(const tally &t) {
    return std::to_string(t.unshown()) + " more runs did not pass in ways not shown here (see --json)";
}

// Only the start is compared, since a mixed cell goes on with its rate; such a cell takes the
// colour of the first verdict it lists. Whatever matches none of the three is red.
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

void write_list(std::ostream &to, const std::vector<const scenario *> &chosen) {
    size_t width = 0;
    for (const scenario *s : chosen)
        width = std::max(width, s->name.size());
    // A width is a minimum and cuts nothing: an output longer than 18 characters pushes the
    // description to the right. The qualified name keeps std::quoted of <iomanip> from being
    // considered.
    for (const scenario *s : chosen)
        to << std::left << std::setw(static_cast<int>(width + 2)) << s->name << "status " << s->status << ", stdout "
           << std::setw(18) << cancelexit::quoted(s->out) << s->what << "\n";
}

std::vector<const finding *> in_table_order(const options &o, const tally &t) {
    // Subtracting pointers gives the index only while f.where points into this very vector, so the
    // options must be those the tally was made with, their platforms not moved since.
    auto platform_index = [&](const finding &f) { return f.where - o.platforms.data(); };
    auto scenario_index = [&](const finding &f) {
        return std::find(o.chosen.begin(), o.chosen.end(), f.what.front()) - o.chosen.begin();
    };
    std::vector<const finding *> sorted;
    for (const finding &f : t.findings())
        sorted.push_back(&f);
    // Several findings can share a platform and a first scenario, with different verdicts. The
    // stable sort keeps those in the tally's own order, so the same report comes out the same each
    // time.
    std::stable_sort(sorted.begin(), sorted.end(), [&](const finding *a, const finding *b) {
        return std::pair(platform_index(*a), scenario_index(*a)) < std::pair(platform_index(*b), scenario_index(*b));
    });
    return sorted;
}

void write_text(std::ostream &to, const options &o, const tally &t, style st) {
    const table grid(o, t);
    std::vector<size_t> widths(grid.row(0).size(), 0);
    // The widths must be known before the first row is written, so each row is made twice, once to
    // measure and once to print, rather than holding the whole grid in memory.
    for (size_t r = 0; r < grid.rows(); ++r) {
        std::vector<std::string> row = grid.row(r);
        for (size_t c = 0; c < row.size(); ++c)
            widths[c] = std::max(widths[c], row[c].size());
    }
    for (size_t r = 0; r < grid.rows(); ++r) {
        std::vector<std::string> row = grid.row(r);
        for (size_t c = 0; c < row.size(); ++c) {
            const std::string &text = row[c];
            bool last = c + 1 == row.size();
            // The last column gets no padding, so lines do not end in blanks. The widths come from
            // the bare text and the padding follows the colour reset, so the colour codes do not
            // upset the columns.
            std::string pad = last ? "" : std::string(widths[c] - text.size() + 2, ' ');
            if (st.colour && r > 0 && c > 0)
                to << colour_of(text) << text << "\033[0m" << pad;
            else
                to << text << pad;
        }
        to << "\n";
    }
    // A negative verbosity drops the platform lines and the findings; the table, the summary and
    // the lines after it are still written.
    if (o.verbosity >= 0) {
        std::vector<std::string> lines = platform_lines(o, t);
        for (size_t i = 0; i < lines.size(); ++i)
            to << (i ? "" : "\n") << lines[i] << "\n";
        // Cleared only once a finding has been written, not when one is passed over, so the blank
        // line comes before the first that shows and not at all when none does.
        bool first = true;
        for (const finding *f : in_table_order(o, t)) {
            if (!f->where->unavailable.empty())
                continue;  // said under the summary
            to << (first ? "\n" : "") << label(*f, o, t) << "\n" << group_details(*f);
            for (size_t i = 0; i < f->backtrace.size(); ++i)
                to << (i ? "    " : "  backtraces:\n    ") << escaped(f->backtrace[i], "") << "\n";
            first = false;
        }
        if (t.unshown())
            to << "\n" << unshown_line(t) << "\n";
    }
    if (uint64_t left = not_started(o, t))
        to << "\n" << left << " runs not started: --failfast stopped at the first run that did not pass\n";
    to << "\n" << summary_line(t) << (st.wall ? " in " + seconds_text(*st.wall) : "") << "\n";
    for (const std::string &line : not_run_lines(o, t))
        to << line << "\n";
    for (const std::string &line : known_lines(o, t))
        to << line << "\n";
}

void write_markdown(std::ostream &to, const options &o, const tally &t) {
    const table grid(o, t);
    for (size_t r = 0; r < grid.rows(); ++r) {
        std::vector<std::string> row = grid.row(r);
        to << "|";
        for (size_t c = 0; c < row.size(); ++c) {
            const std::string &text = row[c];
            std::string cell = markdown_line(text);
            // The test is on the raw text, before markdown escaping. Names stay plain, and every
            // cell but a clean "pass" is bold, a mixed one included.
            to << " " << (r == 0 || c == 0 || text == "pass" ? cell : "**" + cell + "**") << " |";
        }
        to << "\n";
        // Markdown takes the rows for a table only if a delimiter row with as many columns follows
        // the header directly.
        if (r == 0) {
            to << "|";
            for (size_t c = 0; c < row.size(); ++c)
                to << "---|";
            to << "\n";
        }
    }
    if (o.verbosity >= 0) {
        bool first = true;
        for (const finding *f : in_table_order(o, t)) {
            if (!f->where->unavailable.empty())
                continue;  // said under the summary
            std::string head = label(*f, o, t);
            // Everything before the first colon is the verdict, as label writes it; the rest still
            // begins with its blank, which parts it from the bold word.
            size_t colon = head.find(':');
            to << (first ? "\n" : "") << "- **" << head.substr(0, colon) << "**" << markdown_line(head.substr(colon + 1))
               << ": " << markdown_line(f->v == verdict::skip ? f->reason : f->headline) << "\n";
            if (std::string line = f->reproduce_line(); !line.empty())
                to << "  - reproduce: " << markdown_code(escaped(line, "")) << "\n";
            first = false;
        }
        if (t.unshown())
            to << "- " << unshown_line(t) << "\n";
    }
    std::string summary = summary_line(t);
    // Joined first and escaped once as a whole below, so the known lines must not be escaped for
    // markdown here, or their escapes would show.
    for (const std::string &line : known_lines(o, t))
        summary += "; " + line;
    to << "\n" << markdown_line(summary) << "\n";
    std::vector<std::string> not_run = not_run_lines(o, t);
    for (size_t i = 0; i < not_run.size(); ++i)
        to << (i ? "- " + markdown_line(not_run[i].substr(2), true) : "\n" + markdown_line(not_run[i])) << "\n";
}

}  // namespace cancelexit
