#include "output.h"
#include "rate.h"
#include "words.h"

#include <nlohmann/json.hpp>
#include <ostream>

namespace cancelexit {
namespace {

using nlohmann::json;

// Output of a broken platform need not be UTF-8; keep the report valid.
std::string dumped(const json &j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

json diagnosis_of(const diagnosis &d) {
    if (d.empty())
        return nullptr;
    json threads = json::array();
    for (const thread_state &t : d.threads)
        threads.push_back({{"pid", t.pid}, {"tid", t.tid}, {"name", t.name}, {"state", t.state},
                           {"wchan", t.wchan}, {"call", t.call}});
    json j = {{"threads", threads}, {"note", d.note.empty() ? json(nullptr) : json(d.note)}};
    if (!d.backtrace.empty())
        j["backtrace"] = d.backtrace;
    if (!d.why_no_backtrace.empty())
        j["no_backtrace"] = d.why_no_backtrace;
    return j;
}

void put(std::FILE *to, const std::string &text) { std::fwrite(text.data(), 1, text.size(), to); }

}  // namespace

void write_list_json(std::ostream &to, const std::vector<const scenario *> &chosen) {
    using ordered = nlohmann::ordered_json;  // each scenario's name first
    ordered list = ordered::array();
    for (const scenario *s : chosen)
        list.push_back({{"name", s->name},
                        {"host", s->host == host_kind::loaded ? "cancelexit-host-dl" : "cancelexit-host"},
                        {"what", s->what},
                        {"expected", {{"status", s->status}, {"stdout", s->out}}}});
    to << ordered{{"scenarios", list}, {"cancelexit", {{"report_format", json_format}}}}.dump(2) << "\n";
}

json_report::json_report(std::FILE *to) : to_(to) { put(to_, "{\n  \"results\": [\n"); }

void json_report::add(const run_record &r) {
    const child_result &c = r.result;
    bool exited = r.ran && c.how == ending::exited, signalled = r.ran && c.how == ending::signalled;
    json result = {
        {"platform", r.where->name},
        {"scenario", r.what->name},
        {"run", r.run},
        {"verdict", to_string(r.verdict.what)},
        {"expected", {{"status", r.what->status}, {"stdout", r.what->out}}},
        {"status", exited ? json(c.status) : json(nullptr)},
        {"signal", signalled ? json(signal_name(c.signal)) : json(nullptr)},
        {"stdout", marked(c.out, c.out_kept)},
        {"stderr", marked(c.err, c.err_kept)},
        {"stdout_bytes", c.out_kept.bytes},
        {"stderr_bytes", c.err_kept.bytes},
        {"truncated", truncated(c.out, c.out_kept) || truncated(c.err, c.err_kept)},
        {"seconds", c.seconds},
        {"diagnosis", diagnosis_of(c.diag)},
        {"reason", r.verdict.reason.empty() ? json(nullptr) : json(r.verdict.reason)},
        {"headline", r.verdict.what == verdict::pass ? json(nullptr) : json(headline(r))},
    };
    put(to_, (first_ ? "    " : ",\n    ") + dumped(result));
    first_ = false;
}

json platform_of(const platform &p) {
    const identity &id = p.where;
    auto or_null = [](const std::string &s) { return s.empty() ? json(nullptr) : json(s); };
    return {{"name", p.name},
            {"command", p.command},
            {"unavailable", or_null(p.unavailable)},
            {"c_library", or_null(id.c_library)},
            {"machine", or_null(id.machine)},
            {"compiler", or_null(id.compiler)},
            {"emulator", or_null(id.emulator)},
            {"host", {{"name", or_null(id.host_name)}, {"kernel", or_null(id.kernel)}, {"architecture", or_null(id.architecture)},
                      {"accelerator", or_null(id.accelerator)}}},
            {"family", or_null(p.family)},
            {"build", {{"compiler", or_null(p.build.compiler)}, {"flags", or_null(p.build.flags)}, {"sysroot", or_null(p.build.sysroot)}}},
            {"report_version", or_null(id.report_version)},
            {"date", or_null(id.date)}};
}

namespace {

json knowledge_of(const tally &t, const platform &p, const scenario &s, verdict v) {
    switch (t.known(p, s, v)) {
    case knowledge::known: return "known";
    case knowledge::fresh: return "new";
    case knowledge::unlisted:
    case knowledge::not_run: break;
    }
    return nullptr;
}

// The runs that failed alike, as the text shows them once, with the
// command that reproduces them.
json findings_of(const tally &t, const options &o) {
    json found = json::array();
    for (const finding *f : in_table_order(o, t)) {
        json each = json::array();
        for (size_t i = 0; i < f->what.size(); ++i)
            each.push_back({{"scenario", f->what[i]->name}, {"runs", f->runs_of[i]},
                            {"known", knowledge_of(t, *f->where, *f->what[i], f->v)}});
        std::vector<std::string> argv = f->reproduce();
        found.push_back({{"platform", f->where->name}, {"verdict", to_string(f->v)}, {"scenarios", each},
                         {"runs", f->count}, {"headline", f->headline}, {"reason", f->reason},
                         {"reproduce", argv.empty() ? json(nullptr) : json(shell_line(argv))},
                         {"argv", argv.empty() ? json(nullptr) : json(argv)}});
    }
    return found;
}

// The cells whose runs differ: how often each verdict but pass came, with
// its 95% interval.
json rates_of(const tally &t, const options &o) {
    json cells = json::array();
    for (const platform &p : o.platforms)
        for (const scenario *s : o.chosen) {
            const verdict_counts &counts = t.cell(p, *s);
            uint64_t runs = 0, kinds = 0;
            for (uint64_t n : counts)
                runs += n, kinds += n > 0;
            if (kinds < 2)
                continue;
            for (verdict v : all_verdicts)
                if (uint64_t n = counts[static_cast<size_t>(v)]; n && v != verdict::pass) {
                    rate r = wilson(n, runs);
                    cells.push_back({{"platform", p.name}, {"scenario", s->name}, {"verdict", to_string(v)},
                                     {"count", n}, {"runs", runs}, {"rate", r.share}, {"low", r.low}, {"high", r.high}});
                }
        }
    return cells;
}

json entry_of(const known_finding &k) {
    return {{"platform", k.platform}, {"scenario", k.scenario}, {"verdict", to_string(k.v)}, {"flaky", k.flaky},
            {"reason", k.reason}, {"line", k.line}};
}

json unseen_of(const std::vector<unseen_finding> &unseen) {
    json list = json::array();
    for (const unseen_finding &u : unseen) {
        json each = entry_of(*u.k);
        each["runs"] = u.runs;
        list.push_back(each);
    }
    return list;
}

json entries_of(const std::vector<const known_finding *> &entries) {
    json list = json::array();
    for (const known_finding *k : entries)
        list.push_back(entry_of(*k));
    return list;
}

json known_of(const tally &t, const options &o) {
    if (o.known_file.empty())
        return nullptr;
    known_check c = t.check();
    json missing = json::array();
    for (const platform *p : t.missing())
        missing.push_back(p->name);
    return {{"file", o.known_file},
            {"new", c.fresh},
            {"gone", unseen_of(c.gone)},
            {"too_few_runs", unseen_of(c.unsettled)},
            {"not_checked", entries_of(c.not_checked)},
            {"no_platform", entries_of(c.no_platform)},
            {"strict", o.strict_known},
            {"missing", o.strict_known ? missing : json::array()}};
}

}  // namespace

void json_report::finish(const tally &t, const options &o) {
    json counts = json::object();
    for (verdict v : all_verdicts)
        counts[std::string(to_string(v))] = t.summary()[static_cast<size_t>(v)];
    json described = json::array();
    for (const platform &p : o.platforms)
        described.push_back(platform_of(p));
    put(to_, std::string(first_ ? "" : "\n") + "  ],\n  \"summary\": " + dumped(counts) + ",\n  \"findings\": " +
                 dumped(findings_of(t, o)) + ",\n  \"rates\": " + dumped(rates_of(t, o)) + ",\n  \"known\": " +
                 dumped(known_of(t, o)) + ",\n  \"platforms\": " + dumped(described) +
                 ",\n  \"cancelexit\": {\"report_format\": " + std::to_string(json_format) + "}\n}\n");
}

}  // namespace cancelexit
