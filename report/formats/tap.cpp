#include "formats/output.h"

#include "formats/json_text.h"
#include "judging/judge.h"
#include "running/snapshot.h"
#include "text/escape.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

namespace cancelexit {
namespace {

// A test point's description and directive are one line, in which '#'
// starts the directive and '\' escapes (TAP 14 says so; prove's TAP 13
// parser reads "\#" the same way): both are escaped, and so is every
// control character, so that no name or reason can end the line or start
// another.
std::string tap_escaped(std::string_view text) { return escaped(text, "#\\", false); }

// TAP is ASCII whatever the locale: prove warns of "Wide character" on
// anything else. A JSON string is a YAML one, \u escapes and all; what a
// host wrote is escaped first, as everywhere. Text of ASCII alone, as most
// is, is quoted as the library quotes it without the library's own way,
// which costs more than the rest of a run.
std::string yaml_string(const std::string &s) {
    std::string text = escaped_lines(s), quoted;
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return nlohmann::json(text).dump(-1, ' ', true);
    json_text::add_text(quoted, text);
    return quoted;
}

}  // namespace

// TAP 13 unless 14 is asked for: nothing written here needs 14, and prove
// (Test::Harness 3.44) refuses 14. The plan comes last, so that it counts
// the points written, in a merge of reports and after --failfast too.
tap_report::tap_report(std::FILE *to, int version) : to_(to) { std::fprintf(to_, "TAP version %d\n", version); }

void tap_report::finish(const judged_runs &judged) {
    for (const platform &p : judged.given().platforms)
        for (const auto &[what, rate] : rates_of(p, judged))
            std::fprintf(to_, "# %s\n", tap_escaped(p.name + " " + std::string(what->name) + ": " + rate).c_str());
    for (const std::string &line : not_run_lines(judged.given(), judged))
        std::fprintf(to_, "# %s\n", tap_escaped(line).c_str());
    for (const std::string &line : known_lines(judged.given(), judged))
        std::fprintf(to_, "# %s\n", tap_escaped(line).c_str());
    // What --strict-known fails the report for beyond its runs, a failing
    // test point each, so that prove fails as the report does.
    if (judged.given().strict_known) {
        for (const unseen_finding &g : judged.check().gone)
            std::fprintf(to_, "not ok %llu - %s\n", static_cast<unsigned long long>(++n_),
                         tap_escaped("gone: " + g.k->platform + " " + g.k->scenario + " " +
                                     std::string(to_string(g.k->v)) + ", known but not seen in " +
                                     std::to_string(g.runs) + (g.runs == 1 ? " run" : " runs"))
                             .c_str());
        for (const missing_shard &m : judged.missing_shards())
            std::fprintf(to_, "not ok %llu - %s\n", static_cast<unsigned long long>(++n_),
                         tap_escaped("not merged: " + shard_text(m)).c_str());
        for (const platform *p : judged.missing())
            std::fprintf(to_, "not ok %llu - %s\n", static_cast<unsigned long long>(++n_),
                         tap_escaped("did not run: " + p->name + ": " + p->unavailable).c_str());
        for (const known_finding *k : slips_of(judged.check()))
            std::fprintf(to_, "not ok %llu - %s\n", static_cast<unsigned long long>(++n_),
                         tap_escaped("names no platform: " + k->platform + " (" + judged.given().known_file + ":" +
                                     std::to_string(k->line) + ")")
                             .c_str());
    }
    std::fprintf(to_, "1..%llu\n", static_cast<unsigned long long>(n_));
}

// A known finding is a TODO test point: prove counts it, and passes.
void tap_report::add(const run_record &r, knowledge k) {
    verdict v = r.judged.verdict;
    bool ok = v == verdict::pass || v == verdict::skip;
    // The platform's name escaped once; the rest of the description (a
    // scenario's name, the run) is plain ASCII, escaped as it is.
    std::string &name = names_[r.where];
    if (name.empty())
        name = tap_escaped(r.where->name);
    std::string &line = line_;
    char digits[24];
    line.assign(ok ? "ok " : "not ok ");
    line.append(digits, std::to_chars(digits, digits + sizeof digits, ++n_).ptr);
    line += " - ";
    line += name;
    line += ' ';
    line += tap_escaped(r.scenario->name);
    line += " (run ";
    line.append(digits, std::to_chars(digits, digits + sizeof digits, r.run).ptr);
    line += ')';
    if (v == verdict::skip)
        line += " # SKIP " + tap_escaped(r.judged.reason);
    else if (!ok && k == knowledge::known && v != verdict::error)
        line += " # TODO known: " + tap_escaped(headline(r));
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), to_);
    if (ok)
        return;
    const child_result &c = r.result;
    std::fprintf(to_,
                 "  ---\n"
                 "  verdict: %s\n"
                 "  reason: %s\n"
                 "  headline: %s\n"
                 "  expected:\n"
                 "    status: %d\n"
                 "    stdout: %s\n"
                 "  got:\n"
                 "    status: %s\n"
                 "    signal: %s\n"
                 "    stdout: %s\n"
                 "    stdout_bytes: %llu\n"
                 "    stderr: %s\n"
                 "    stderr_bytes: %llu\n"
                 "    seconds: %g\n",
                 std::string(to_string(v)).c_str(), yaml_string(r.judged.reason).c_str(),
                 yaml_string(headline(r)).c_str(), r.scenario->status,
                 yaml_string(std::string(r.scenario->out)).c_str(),
                 c.how == ending::exited ? std::to_string(c.status).c_str() : "null",
                 c.how == ending::signalled ? signal_name(c.signal).c_str() : "null",
                 yaml_string(marked(c.out, c.out_capture)).c_str(), static_cast<unsigned long long>(c.out_capture.bytes),
                 yaml_string(marked(c.err, c.err_capture)).c_str(), static_cast<unsigned long long>(c.err_capture.bytes),
                 c.seconds);
    if (!c.diag.empty()) {
        std::fprintf(to_, "  diagnosis:\n");
        for (const std::string &where : summary_lines(c.diag, true))
            std::fprintf(to_, "    - %s\n", yaml_string(where).c_str());
        if (!c.diag.backtrace.empty())
            std::fprintf(to_, "  backtrace: %s\n", yaml_string(c.diag.backtrace).c_str());
    }
    std::fprintf(to_, "  ...\n");
}

}  // namespace cancelexit
