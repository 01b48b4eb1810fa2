#include "output.h"
#include "rate.h"
#include "words.h"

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

// A text as the library writes it, added to `to`. One of ASCII alone, as
// most are, is escaped here as the library escapes it (its own way costs
// more than all the rest of a result); any other goes to the library,
// which checks its UTF-8.
void add_text(std::string &to, std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return void(to += dumped(std::string(text)));
    static const char hex[] = "0123456789abcdef";
    to += '"';
    size_t plain = 0;  // where the run of bytes written as they are starts
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        to.append(text, plain, i - plain);
        plain = i + 1;
        switch (c) {
        case '"': to += "\\\""; break;
        case '\\': to += "\\\\"; break;
        case '\b': to += "\\b"; break;
        case '\t': to += "\\t"; break;
        case '\n': to += "\\n"; break;
        case '\f': to += "\\f"; break;
        case '\r': to += "\\r"; break;
        default: to += {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        }
    }
    to.append(text, plain);
    to += '"';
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

namespace {

template <typename Whole> void add_whole(std::string &to, Whole n) {
    char digits[24];
    to.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

// A number of seconds as the library writes a double (its own shortest
// digits, without its serializer, which costs more than a whole result).
void add_seconds(std::string &to, double seconds) {
    if (!std::isfinite(seconds))
        return void(to += "null");
    char digits[64];
    to.append(digits, nlohmann::detail::to_chars(digits, digits + sizeof digits, seconds));
}

}  // namespace

// Each result is written as it comes, member by member in the order the
// library sorts them (as the rest of the report is), each text escaped as
// the library does: a result's own object would cost more than all the
// rest of a merge. What a scenario or a platform always writes the same is
// written once and kept.
void json_report::add(const run_record &r) {
    using namespace std::string_view_literals;
    const child_result &c = r.result;
    bool exited = r.ran && c.how == ending::exited, signalled = r.ran && c.how == ending::signalled;
    auto add_stream = [](std::string &to, const std::string &text, const kept &k) {
        truncated(text, k) ? add_text(to, marked(text, k)) : add_text(to, text);
    };
    scenario_members &of_scenario = scenario_members_[static_cast<size_t>(r.what - scenarios.data())];
    if (of_scenario.expected.empty()) {
        of_scenario.expected = ",\"expected\":{\"status\":" + std::to_string(r.what->status) + ",\"stdout\":";
        add_text(of_scenario.expected, r.what->out);
        of_scenario.expected += "},\"headline\":";
        of_scenario.name = ",\"scenario\":";
        add_text(of_scenario.name, r.what->name);
        of_scenario.name += ",\"seconds\":";
    }
    std::string &platform_member = platform_members_[r.where];
    if (platform_member.empty()) {
        platform_member = ",\"platform\":";
        add_text(platform_member, r.where->name);
        platform_member += ",\"reason\":";
    }
    std::string &line = line_;
    line.assign(first_ ? "    {\"diagnosis\":"sv : ",\n    {\"diagnosis\":"sv);
    c.diag.empty() ? void(line += "null"sv) : void(line += dumped(diagnosis_of(c.diag)));
    line += of_scenario.expected;
    r.verdict.what == verdict::pass ? void(line += "null"sv) : add_text(line, headline(r));
    line += platform_member;
    r.verdict.reason.empty() ? void(line += "null"sv) : add_text(line, r.verdict.reason);
    line += ",\"run\":"sv;
    add_whole(line, r.run);
    line += of_scenario.name;
    add_seconds(line, c.seconds);
    line += ",\"signal\":"sv;
    signalled ? add_text(line, signal_name(c.signal)) : void(line += "null"sv);
    line += ",\"status\":"sv;
    exited ? add_whole(line, c.status) : void(line += "null"sv);
    line += ",\"stderr\":"sv;
    add_stream(line, c.err, c.err_kept);
    line += ",\"stderr_bytes\":"sv;
    add_whole(line, c.err_kept.bytes);
    line += ",\"stdout\":"sv;
    add_stream(line, c.out, c.out_kept);
    line += ",\"stdout_bytes\":"sv;
    add_whole(line, c.out_kept.bytes);
    line += truncated(c.out, c.out_kept) || truncated(c.err, c.err_kept) ? ",\"truncated\":true,\"verdict\":\""sv
                                                                         : ",\"truncated\":false,\"verdict\":\""sv;
    line += to_string(r.verdict.what);
    line += "\"}"sv;
    put(to_, line);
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
                      {"accelerator", or_null(id.accelerator)}, {"id", or_null(id.machine_id)}}},
            {"family", or_null(p.family)},
            {"kind", p.kind},
            {"booted_by", p.booted_by.empty() ? json(nullptr) : json(p.booted_by)},
            {"planned", p.planned},
            {"build", {{"compiler", or_null(p.build.compiler)}, {"flags", or_null(p.build.flags)}, {"sysroot", or_null(p.build.sysroot)}}},
            {"report_version", or_null(id.report_version)},
            {"date", or_null(id.date)},
            // How its runs were made, for the commands that reproduce them
            // wherever the report is read.
            {"directory", or_null(directory_of(p))},
            {"loaded_command", p.command.empty() ? json(nullptr) : json(loaded_command_of(p))}};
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
                         {"reproduce", argv.empty() ? json(nullptr) : json(f->reproduce_line())},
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
    if (o.known_file.empty() && !o.strict_known)
        return nullptr;
    known_check c = t.check();
    json missing = json::array(), shards = json::array();
    for (const platform *p : t.missing())
        missing.push_back(p->name);
    for (const missing_shard &m : t.missing_shards())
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
json plans_of(const options &o) {
    std::vector<plan> plans = o.plans;
    if (plans.empty()) {
        plan own;
        for (const platform &p : o.platforms)
            own.platforms.push_back(p.name);
        own.shard_of.assign(own.platforms.size(), 1);
        own.reported = {1};
        plans.push_back(own);
    }
    json list = json::array();
    for (const plan &each : plans)
        list.push_back({{"platforms", each.platforms}, {"shard", each.shard_of}, {"shards", each.shards},
                        {"reported", each.reported}});
    return list;
}

}  // namespace

void json_report::finish(const tally &t, const options &o) {
    json counts = json::object();
    for (verdict v : all_verdicts)
        counts[std::string(to_string(v))] = t.summary()[static_cast<size_t>(v)];
    put(to_, std::string(first_ ? "" : "\n") + "  ],\n  \"summary\": " + dumped(counts) + ",\n  \"findings\": " +
                 dumped(findings_of(t, o)) + ",\n  \"rates\": " + dumped(rates_of(t, o)) + ",\n  \"known\": " +
                 dumped(known_of(t, o)) + ",\n  \"given_platforms\": " + dumped(o.named_platforms) +
                 ",\n  \"plans\": " + dumped(plans_of(o)) +
                 ",\n  \"platforms\": [");
    // One at a time: a merge of many machines describes thousands.
    for (size_t i = 0; i < o.platforms.size(); ++i)
        put(to_, (i ? "," : "") + dumped(platform_of(o.platforms[i])));
    put(to_, "],\n  \"cancelexit\": {\"report_format\": " + std::to_string(json_format) + "}\n}\n");
}

}  // namespace cancelexit
