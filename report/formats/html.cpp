// The HTML board: one static, self-contained page (no script, no network)
// with the platform x scenario grid coloured by verdict, the platforms
// grouped by family, and the details of every cell that did not pass
// opened by a click on it (a link to the cell's own section, shown by CSS
// while it is the page's target).

#include "formats/output.h"
#include "formats/platform_identity.h"

#include "formats/run_text.h"
#include "judging/judge.h"
#include "model/version.h"
#include "text/escape.h"
#include "text/words.h"

#include <algorithm>
#include <map>
#include <ostream>
#include <sstream>

namespace cancelexit {
namespace {

// Text from outside (names, reasons, another program's output) as HTML:
// control bytes and bytes that are not UTF-8 escaped as on the terminal
// (line ends kept, for a <pre>), then the characters that HTML gives a
// meaning.
std::string html(std::string_view text) {
    std::string out;
    // Each line is escaped on its own because escaped() would turn a line end into the two
    // characters \n. The condition is <= so that the part after a final line end is visited too:
    // for "a\n" the passes start at 0 and 2, the second on an empty piece. Empty text makes one
    // empty pass.
    for (size_t start = 0; start <= text.size();) {
        size_t end = std::min(text.find('\n', start), text.size());
        // Control bytes go first and entities second, one character at a time, so an & written by
        // this switch is not replaced again. The empty second argument keeps quotes free of
        // backslashes.
        for (char c : escaped(text.substr(start, end - start), "")) {
            switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            // Quotes are replaced too because the result also goes into attribute values, such as
            // title and data-platform.
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
            }
        }
        // When the search found no line end, end equals the size and nothing is added, so the
        // output has as many line ends as the text.
        if (end < text.size())
            out += '\n';
        start = end + 1;
    }
    return out;
}

// The verdict a cell is coloured by: the worst of its runs, a pass only
// when every run passed.
verdict colour_of(const verdict_counts &counts) {
    // The order of this list is the ranking: one crash among nine passes gives crash, and a crash
    // beside an error gives error. Counts that are all zero also come out as pass, so the caller
    // has to ask runs_in first.
    for (verdict v : {verdict::error, verdict::crash, verdict::hang, verdict::fail, verdict::skip})
        if (counts[static_cast<size_t>(v)])
            return v;
    return verdict::pass;
}

uint64_t runs_in(const verdict_counts &counts) {
    uint64_t n = 0;
    for (uint64_t c : counts)
        n += c;
    return n;
}

// " known" or " new" after the verdict's class, when the report was given
// the known findings.
std::string knowledge_class(knowledge k) {
    // The leading space makes this a second class in the same attribute: "fail" becomes "fail
    // known", which both .fail and td.known style.
    switch (k) {
    case knowledge::known: return " known";
    case knowledge::fresh: return " new";
    case knowledge::unlisted:
    case knowledge::not_run: break;
    }
    return "";
}

// Made of positions in o.platforms and o.chosen, not names, so it needs no escaping: platform 2
// and scenario 5 give "d-2-5". The grid's link and the section's id must use the same two
// positions, or the click opens nothing.
std::string cell_id(size_t platform, size_t scenario) {
    return "d-" + std::to_string(platform) + "-" + std::to_string(scenario);
}

// The families in the order their first platform comes.
std::vector<std::pair<std::string, std::vector<size_t>>> by_family(const std::vector<platform> &platforms) {
    // A vector searched in order, since a map would sort the families by name. Platforms of
    // families A, B, A give A with 0 and 2, then B with 1.
    std::vector<std::pair<std::string, std::vector<size_t>>> families;
    for (size_t i = 0; i < platforms.size(); ++i) {
        std::string name = platforms[i].family.empty() ? "platforms" : platforms[i].family;
        auto found = std::find_if(families.begin(), families.end(), [&](const auto &f) { return f.first == name; });
        // The insertion may move the elements, so found is taken anew from its result before it is
        // used.
        if (found == families.end())
            found = families.insert(families.end(), {name, {}});
        found->second.push_back(i);
    }
    return families;
}

// Unescaped text; callers pass it through html(). The inner call is the overload for the identity,
// not this function again.
std::string identity_line(const platform &p) {
    return p.unavailable.empty() ? identity_line(p.where) : "not run: " + p.unavailable;
}

std::string command_line(const platform &p) {
    std::string line;
    for (const std::string &word : p.command)
        line += (line.empty() ? "" : " ") + word;
    return line;
}

constexpr const char *style_sheet = R"(
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #222; }
table.grid { border-collapse: collapse; }
table.grid th, table.grid td { border: 1px solid #ccc; padding: 2px 6px; text-align: center; white-space: nowrap; }
table.grid td { white-space: normal; } table.grid td span { white-space: nowrap; }
table.platforms td { text-align: left; white-space: normal; overflow-wrap: anywhere; }
table.platforms td.command { min-width: 20em; }
dl.about { display: grid; grid-template-columns: max-content auto; gap: 0 1em; margin: 0 0 1em; }
dl.about dt { color: #666; } dl.about dd { margin: 0; overflow-wrap: anywhere; }
table.grid th.platform { text-align: left; font-weight: normal; }
table.grid tr.family th { background: #eee; text-align: left; }
table.grid thead th { writing-mode: vertical-rl; transform: rotate(180deg); vertical-align: bottom; }
td a { color: inherit; display: block; }
.pass { background: #cdeccd; } .fail, .crash, .hang { background: #f4b6b6; }
.skip { background: #f6e7a6; } .error { background: #e0c4ee; } .none { background: #fafafa; color: #999; }
td.known { outline: 2px dashed #777; outline-offset: -3px; }
td.new { outline: 3px solid #b00; outline-offset: -3px; }
.cell { display: none; border: 1px solid #999; padding: 0 1em 1em; margin: 1em 0; }
.cell:target { display: block; }
pre { background: #f6f6f6; padding: .5em; overflow-x: auto; }
)";

// A cell whose runs differ ("fail 33% (6-79%) crash 66% (20-93%)") wraps
// in a narrow column between its words, never inside an interval: a board
// of many such cells fits its window.
std::string wrapping_cell(const std::string &text) {
    std::istringstream in(text);
    std::string out;
    for (std::string word; in >> word;)
        out += (out.empty() ? "" : " ") + (word.front() == '(' ? "<span>" + html(word) + "</span>" : html(word));
    return out;
}

void write_grid(std::ostream &to, const options &o, const judged_runs &judged) {
    to << "<table class=\"grid\">\n<thead><tr><th>platform</th>";
    for (const scenario *s : o.chosen)
        to << "<th>" << html(s->name) << "</th>";
    to << "</tr></thead>\n<tbody>\n";
    for (const auto &[family, members] : by_family(o.platforms)) {
        to << "<tr class=\"family\"><th colspan=\"" << o.chosen.size() + 1 << "\">" << html(family) << "</th></tr>\n";
        for (size_t p : members) {
            const platform &where = o.platforms[p];
            to << "<tr><th class=\"platform\" title=\"" << html(identity_line(where)) << "\">" << html(where.name)
               << "</th>";
            for (size_t s = 0; s < o.chosen.size(); ++s) {
                const verdict_counts &counts = judged.cell(where, *o.chosen[s]);
                std::string text = wrapping_cell(cell(counts));
                bool ran = runs_in(counts) > 0;
                verdict v = colour_of(counts);
                std::string known = ran && v != verdict::pass ? knowledge_class(judged.known(where, *o.chosen[s], v)) : "";
                to << "<td class=\"" << (ran ? to_string(v) : "none") << known << "\" data-platform=\"" << html(where.name)
                   << "\" data-scenario=\"" << html(o.chosen[s]->name) << "\">";
                if (ran && v != verdict::pass)
                    to << "<a href=\"#" << cell_id(p, s) << "\">" << text << "</a>";
                else
                    to << text;
                to << "</td>";
            }
            to << "</tr>\n";
        }
    }
    to << "</tbody>\n</table>\n";
}

// A finding's lines as this one cell has them: its own expected outcome
// and the command that reproduces this scenario.
std::string cell_details(const finding &f, const platform &p, const scenario &s) {
    if (f.v == verdict::skip)
        return group_details(f);
    std::string text = "  reason:   " + f.headline + "\n  expected: " + outcome(s.status, s.out) + "\n" + f.details;
    if (std::string line = reproduce_line_of(p, s); !line.empty())
        text += "  reproduce: " + line + "\n";
    return text;
}

void write_cell_details(std::ostream &to, const options &o, const judged_runs &judged) {
    std::map<std::pair<const platform *, const scenario *>, std::vector<const finding *>> of_cell;
    for (const finding &f : judged.findings())
        for (const scenario *s : f.scenarios)
            of_cell[{f.where, s}].push_back(&f);
    for (size_t p = 0; p < o.platforms.size(); ++p)
        for (size_t s = 0; s < o.chosen.size(); ++s) {
            auto found = of_cell.find({&o.platforms[p], o.chosen[s]});
            if (found == of_cell.end())
                continue;
            to << "<section class=\"cell\" id=\"" << cell_id(p, s) << "\">\n<h2>" << html(o.platforms[p].name)
               << " &middot; " << html(o.chosen[s]->name) << "</h2>\n";
            to << "<p>platform: <code>" << html(command_line(o.platforms[p])) << "</code></p>\n";
            for (const finding *f : found->second) {
                uint64_t runs = f->runs_of[static_cast<size_t>(
                    std::find(f->scenarios.begin(), f->scenarios.end(), o.chosen[s]) - f->scenarios.begin())];
                to << "<h3>" << html(label(*f, o, judged)) << "</h3>\n<p>" << runs << (runs == 1 ? " run" : " runs")
                   << " of this cell</p>\n";
                to << "<pre>" << html(cell_details(*f, o.platforms[p], *o.chosen[s])) << "</pre>\n";
            }
            to << "</section>\n";
        }
}

// A column for each part of the identity; a platform that did not run has
// its reason across them.
void write_platforms(std::ostream &to, const options &o) {
    const std::vector<identity_part> parts = identity_parts({});
    to << "<h2>Platforms</h2>\n<table class=\"grid platforms\">\n<tr><th>platform</th><th>family</th>";
    for (const identity_part &part : parts)
        to << "<th>" << part.label << "</th>";
    to << "<th>command</th></tr>\n";
    for (const platform &p : o.platforms) {
        to << "<tr><th class=\"platform\">" << html(p.name) << "</th><td>" << html(p.family) << "</td>";
        if (!p.unavailable.empty())
            to << "<td colspan=\"" << parts.size() << "\">" << html(identity_line(p)) << "</td>";
        else
            for (const identity_part &part : identity_parts(p.where))
                to << "<td>" << html(part.value) << "</td>";
        to << "<td class=\"command\"><code>" << html(command_line(p)) << "</code></td></tr>\n";
    }
    to << "</table>\n";
}

// Each value but "" once, in the order they first come.
std::vector<std::string> each_once(const std::vector<std::string> &values) {
    std::vector<std::string> seen;
    for (const std::string &v : values)
        if (!v.empty() && std::find(seen.begin(), seen.end(), v) == seen.end())
            seen.push_back(v);
    return seen;
}

std::string joined(const std::vector<std::string> &values, const std::string &none) {
    std::string text;
    for (const std::string &v : values)
        text += (text.empty() ? "" : ", ") + v;
    return text.empty() ? none : text;
}

// Where and when the runs were made, and by which report: what a board
// kept as a CI's artifact must say of itself. A merge's are those of every
// machine it holds.
void write_about(std::ostream &to, const options &o) {
    std::vector<std::string> dates, machines, versions;
    for (const platform &p : o.platforms) {
        const identity &id = p.where;
        dates.push_back(id.date);
        versions.push_back(id.report_version.empty() ? "" : "cancelexit " + id.report_version);
        std::string about = joined(each_once({id.architecture, id.kernel.empty() ? "" : "Linux " + id.kernel}), "");
        if (!id.host_name.empty())
            machines.push_back(id.host_name + (about.empty() ? "" : " (" + about + ")"));
    }
    dates = each_once(dates);
    std::sort(dates.begin(), dates.end());
    std::string when = dates.empty() ? "not known" : dates.size() == 1 ? dates.front() : dates.front() + " to " + dates.back();
    machines = each_once(machines);
    versions = each_once(versions);
    // The page's own maker, where a merge of older reports made it.
    std::string page = "cancelexit " + report_version();
    if (std::find(versions.begin(), versions.end(), page) == versions.end())
        versions.push_back("this page: " + page);
    to << "<dl class=\"about\">\n<dt>runs of</dt><dd>" << html(when) << "</dd>\n<dt>"
       << (machines.size() > 1 ? "machines" : "machine") << "</dt><dd>" << html(joined(machines, "not known"))
       << "</dd>\n<dt>report</dt><dd>" << html(joined(versions, "not known")) << "</dd>\n</dl>\n";
}

}  // namespace

void write_html(std::ostream &to, const options &o, const judged_runs &judged) {
    to << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>cancelexit: "
       << o.platforms.size() << " platforms, " << o.chosen.size() << " scenarios</title>\n<style>" << style_sheet
       << "</style>\n</head>\n<body>\n<h1>cancelexit</h1>\n";
    write_about(to, o);
    std::string summary;
    for (verdict v : all_verdicts)
        summary += (summary.empty() ? "" : ", ") + std::to_string(judged.summary()[static_cast<size_t>(v)]) + " " +
                   std::string(to_string(v));
    to << "<p class=\"summary\">" << summary << "</p>\n";
    std::vector<std::string> lines = platform_lines(o, judged);
    for (const std::string &line : not_run_lines(o, judged))
        lines.push_back(line);
    for (const std::string &line : known_lines(o, judged))
        lines.push_back(line);
    if (!lines.empty()) {
        to << "<ul class=\"findings\">\n";
        for (const std::string &line : lines)
            to << "<li>" << html(line) << "</li>\n";
        to << "</ul>\n";
    }
    write_grid(to, o, judged);
    to << "<p>Click a cell that did not pass for what was expected and what came, the checker's headline and "
          "the command that reproduces it.";
    if (!o.known_file.empty())
        to << " A dashed cell is a known finding, a cell in a red frame a new one.";
    to << "</p>\n";
    write_cell_details(to, o, judged);
    write_platforms(to, o);
    to << "</body>\n</html>\n";
}

}  // namespace cancelexit
