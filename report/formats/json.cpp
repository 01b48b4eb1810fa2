#include "formats/output.h"
#include "formats/report_schema.h"
#include "formats/run_text.h"
#include "judging/judge.h"
#include "judging/rate.h"
#include "running/run.h"
#include "text/words.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string_view>

namespace cancelexit {
namespace {

using nlohmann::json;

// Output of a broken platform need not be UTF-8; keep the report valid.
std::string dumped(const json &j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

void put(std::FILE *to, const std::string &text) { std::fwrite(text.data(), 1, text.size(), to); }

}  // namespace

void write_list_json(std::ostream &to, const std::vector<const scenario *> &chosen) {
    using ordered = nlohmann::ordered_json;  // each scenario's name first
    ordered list = ordered::array();
    for (const scenario *s : chosen)
        list.push_back({{"name", s->name},
                        {"host", s->host == host_kind::loaded ? "cancelexit-host-dl" : "cancelexit-host"},
                        {"what", s->description},
                        {"expected", {{"status", s->status}, {"stdout", s->out}}}});
    to << ordered{{"scenarios", list}, {"cancelexit", {{"report_format", json_format}}}}.dump(2) << "\n";
}

json_report::json_report(std::FILE *to) : to_(to) { put(to_, "{\n  \"results\": [\n"); }

// Each result is written as it comes, as the report's schema describes it:
// a result's own object would cost more than all the rest of a merge.
void json_report::add(const run_record &r) {
    std::string &line = line_;
    line.assign(first_ ? "    " : ",\n    ");
    schema::write_object(line, schema::of_result, &r);
    put(to_, line);
    first_ = false;
}

namespace {

json knowledge_of(const judged_runs &judged, const platform &p, const scenario &s, verdict v) {
    switch (judged.known(p, s, v)) {
    case knowledge::known: return "known";
    case knowledge::fresh: return "new";
    case knowledge::unlisted:
    case knowledge::not_run: break;
    }
    return nullptr;
}

// The runs that failed alike, as the text shows them once, with the
// command that reproduces them.
json findings_of(const judged_runs &judged, const options &o) {
    json found = json::array();
    for (const finding *f : in_table_order(o, judged)) {
        json each = json::array();
        for (size_t i = 0; i < f->scenarios.size(); ++i)
            each.push_back({{"scenario", f->scenarios[i]->name}, {"runs", f->runs_of[i]},
                            {"known", knowledge_of(judged, *f->where, *f->scenarios[i], f->v)}});
        std::vector<std::string> argv = reproduce_of(*f);
        found.push_back({{"platform", f->where->name}, {"verdict", to_string(f->v)}, {"scenarios", each},
                         {"runs", f->count}, {"headline", f->headline}, {"reason", f->reason},
                         {"reproduce", argv.empty() ? json(nullptr) : json(reproduce_line_of(*f))},
                         {"argv", argv.empty() ? json(nullptr) : json(argv)}});
    }
    return found;
}

// The cells whose runs differ: how often each verdict but pass came, with
// its 95% interval.
json rates_of(const judged_runs &judged, const options &o) {
    json cells = json::array();
    for (const platform &p : o.platforms)
        for (const scenario *s : o.chosen) {
            const verdict_counts &counts = judged.cell(p, *s);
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

json known_of(const judged_runs &judged, const options &o) {
    if (o.known_file.empty() && !o.strict_known)
        return nullptr;
    known_check c = judged.check();
    json missing = json::array(), shards = json::array();
    for (const platform *p : judged.missing())
        missing.push_back(p->name);
    for (const missing_shard &m : judged.missing_shards())
        shards.push_back({{"shard", m.shard}, {"shards", m.of->shards}, {"platforms", m.platforms}});
    return {{"file", o.known_file.empty() ? json(nullptr) : json(o.known_file)},
            {"new", c.fresh},
            {"gone", unseen_of(c.gone)},
            {"too_few_runs", unseen_of(c.unsettled)},
            {"not_checked", entries_of(c.not_checked)},
            {"no_platform", entries_of(c.no_platform)},
            {"strict", o.strict_known},
            {"missing", o.strict_known ? missing : json::array()},
            {"missing_shards", o.strict_known ? shards : json::array()}};
}

// The plans the report was part of: a run's own, its platforms one shard.
std::string plans_of(const options &o) {
    std::vector<plan> plans = o.plans;
    if (plans.empty()) {
        plan own;
        for (const platform &p : o.platforms)
            own.platforms.push_back(p.name);
        own.shard_of.assign(own.platforms.size(), 1);
        own.reported = {1};
        plans.push_back(own);
    }
    std::string list = "[";
    for (size_t i = 0; i < plans.size(); ++i) {
        if (i)
            list += ',';
        schema::write_object(list, schema::of_plan, &plans[i]);
    }
    return list + "]";
}

std::string given_platforms(const options &o) {
    std::string list;
    schema::write_words(list, o.named_platforms);
    return list;
}

}  // namespace

void json_report::finish(const judged_runs &judged, const options &o) {
    json counts = json::object();
    for (verdict v : all_verdicts)
        counts[std::string(to_string(v))] = judged.summary()[static_cast<size_t>(v)];
    put(to_, std::string(first_ ? "" : "\n") + "  ],\n  \"summary\": " + dumped(counts) + ",\n  \"findings\": " +
                 dumped(findings_of(judged, o)) + ",\n  \"rates\": " + dumped(rates_of(judged, o)) + ",\n  \"known\": " +
                 dumped(known_of(judged, o)) + ",\n  \"given_platforms\": " + given_platforms(o) +
                 ",\n  \"plans\": " + plans_of(o) + ",\n  \"platforms\": [");
    // One at a time: a merge of many machines describes thousands.
    std::string platform;
    for (size_t i = 0; i < o.platforms.size(); ++i) {
        platform.assign(i ? "," : "");
        schema::write_object(platform, schema::of_platform, &o.platforms[i]);
        put(to_, platform);
    }
    put(to_, "],\n  \"cancelexit\": {\"report_format\": " + std::to_string(json_format) + "}\n}\n");
}

}  // namespace cancelexit
