// cancelexit merge: reads JSON reports, from one machine or many, and gives
// one report of them all, in any format, with a run's exit status.

#include "merge.h"

#include "sink.h"

#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace cancelexit {
namespace {

using nlohmann::json;

struct bad_report : std::runtime_error {
    using std::runtime_error::runtime_error;
};

json read_report(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw bad_report(path + ": cannot be read");
    std::string text{std::istreambuf_iterator<char>(in), {}};
    if (text.find_first_not_of(" \t\r\n") == std::string::npos)
        throw bad_report(path + ": empty");
    json report = json::parse(text, nullptr, false);
    if (report.is_discarded())
        throw bad_report(path + ": not JSON");
    if (!report.is_object() || !report.contains("cancelexit") || !report["cancelexit"].is_object() ||
        !report["cancelexit"].contains("report_format"))
        throw bad_report(path + ": not a cancelexit report (it has no \"cancelexit\" object with its format)");
    const json &format = report["cancelexit"]["report_format"];
    if (!format.is_number_integer() || format.get<int>() != json_format)
        throw bad_report(path + ": report format " + format.dump() + ", but this cancelexit reads format " +
                         std::to_string(json_format));
    if (!report.contains("results") || !report["results"].is_array() || !report.contains("platforms") ||
        !report["platforms"].is_array())
        throw bad_report(path + ": a cancelexit report without its \"results\" or \"platforms\"");
    return report;
}

std::string text_of(const json &j, const char *key) {
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

identity identity_of(const json &p) {
    identity id;
    id.c_library = text_of(p, "c_library");
    id.machine = text_of(p, "machine");
    id.compiler = text_of(p, "compiler");
    id.emulator = text_of(p, "emulator");
    if (p.contains("host") && p["host"].is_object()) {
        id.host_name = text_of(p["host"], "name");
        id.kernel = text_of(p["host"], "kernel");
        id.accelerator = text_of(p["host"], "accelerator");
        id.architecture = text_of(p["host"], "architecture");
    }
    id.report_version = text_of(p, "report_version");
    id.date = text_of(p, "date");
    return id;
}

int signal_number(const std::string &name) {
    for (int s = 1; s < 65; ++s)
        if (signal_name(s) == name)
            return s;
    return 0;
}

verdict verdict_named(const std::string &path, const std::string &name) {
    for (verdict v : all_verdicts)
        if (to_string(v) == name)
            return v;
    throw bad_report(path + ": a result with the unknown verdict '" + name + "'");
}

// One result of a report as the run it was.
run_record record_of(const std::string &path, const json &r, const platform *where) {
    const scenario *what = find_scenario(text_of(r, "scenario"));
    if (!what)
        throw bad_report(path + ": a result of the unknown scenario '" + text_of(r, "scenario") + "'");
    run_record record{where, what, r.value("run", 1u), {}, {}, where->unavailable.empty()};
    record.verdict = {verdict_named(path, text_of(r, "verdict")), text_of(r, "reason")};
    child_result &c = record.result;
    if (r.contains("status") && r["status"].is_number_integer()) {
        c.status = r["status"].get<int>();
    } else if (r.contains("signal") && r["signal"].is_string()) {
        c.how = ending::signalled;
        c.signal = signal_number(r["signal"].get<std::string>());
    } else if (record.verdict.what == verdict::hang) {
        c.how = ending::timed_out;
    }
    c.out = text_of(r, "stdout");
    c.err = text_of(r, "stderr");
    c.out_kept = {r.value("stdout_bytes", uint64_t(c.out.size())), c.out.size()};
    c.err_kept = {r.value("stderr_bytes", uint64_t(c.err.size())), c.err.size()};
    c.seconds = r.value("seconds", 0.0);
    if (r.contains("diagnosis") && r["diagnosis"].is_object()) {
        const json &d = r["diagnosis"];
        for (const json &t : d.value("threads", json::array()))
            c.diag.threads.push_back({t.value("pid", 0), t.value("tid", 0), text_of(t, "name"), text_of(t, "state"),
                                      text_of(t, "wchan"), text_of(t, "call")});
        c.diag.note = text_of(d, "note");
        c.diag.backtrace = text_of(d, "backtrace");
        c.diag.why_no_backtrace = text_of(d, "no_backtrace");
    }
    return record;
}

struct merge_options {
    options o;
    std::vector<std::string> files;
};

merge_options parse_merge(const std::vector<std::string> &args) {
    merge_options m;
    std::vector<std::string> passed;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg == "-f" || arg == "--format" || arg == "--json" || arg == "--tap-version" || arg == "--known") {
            passed.push_back(arg);
            if (i + 1 < args.size())
                passed.push_back(args[++i]);
        } else if (arg.rfind("--format=", 0) == 0 || arg.rfind("--json=", 0) == 0 || arg.rfind("--tap-version=", 0) == 0 ||
                   (arg.rfind("-f", 0) == 0 && arg.size() > 2) || arg.rfind("--known=", 0) == 0 || arg == "--strict-known" ||
                   arg == "-h" || arg == "--help") {
            passed.push_back(arg);
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
            throw usage_error("merge takes -f FORMAT, --tap-version N, --known FILE, --json FILE and report files, not " + arg +
                              " (see cancelexit --help)");
        } else {
            m.files.push_back(arg);
        }
    }
    m.o = parse_options(passed, nullptr);
    if (!m.o.help && m.files.empty())
        throw usage_error("merge takes the JSON reports to merge (e.g. cancelexit merge a.json b.json)");
    m.o.platforms.clear();
    m.o.chosen.clear();
    return m;
}

}  // namespace

int merge_main(const std::vector<std::string> &args) {
    merge_options m;
    try {
        m = parse_merge(args);
    } catch (const usage_error &e) {
        return fail(e.what());
    }
    if (m.o.help) {
        write_help(std::cout);
        return all_held;
    }
    try {
        // Every report is read and checked before anything is written.
        std::vector<json> reports;
        for (const std::string &file : m.files)
            reports.push_back(read_report(file));

        // A platform name that more than one machine used is qualified by
        // the machine; the same name from the same machine is one platform.
        std::map<std::string, std::set<std::string>> machines_of;
        for (const json &report : reports)
            for (const json &p : report["platforms"])
                machines_of[text_of(p, "name")].insert(identity_of(p).host_name);
        auto merged_name = [&](const json &p) {
            std::string name = text_of(p, "name");
            return machines_of[name].size() > 1 ? name + "@" + identity_of(p).host_name : name;
        };
        std::map<std::string, size_t> index_of;
        for (const json &report : reports)
            for (const json &p : report["platforms"]) {
                std::string name = merged_name(p);
                if (index_of.emplace(name, m.o.platforms.size()).second)
                    m.o.platforms.push_back({name, p.value("command", std::vector<std::string>{}),
                                             text_of(p, "unavailable"), identity_of(p)});
            }

        std::vector<run_record> records;
        std::set<const scenario *> seen;
        for (size_t f = 0; f < reports.size(); ++f) {
            std::map<std::string, const platform *> here;
            for (const json &p : reports[f]["platforms"])
                here[text_of(p, "name")] = &m.o.platforms[index_of[merged_name(p)]];
            for (const json &r : reports[f]["results"]) {
                auto where = here.find(text_of(r, "platform"));
                if (where == here.end())
                    throw bad_report(m.files[f] + ": a result of the platform '" + text_of(r, "platform") +
                                     "', which the report does not describe");
                records.push_back(record_of(m.files[f], r, where->second));
                seen.insert(records.back().what);
                m.o.repeat = std::max(m.o.repeat, records.back().run);
            }
        }
        for (const scenario &s : scenarios)
            if (seen.count(&s))
                m.o.chosen.push_back(&s);

        report_sink sink(m.o);
        for (const run_record &r : records)
            sink.add(r);
        return sink.finish(m.o, {});
    } catch (const bad_report &e) {
        return fail(e.what());
    } catch (const std::runtime_error &e) {
        return fail(e.what());
    }
}

}  // namespace cancelexit
