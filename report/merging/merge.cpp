// cancelexit merge: reads JSON reports, from one machine or many, and gives
// one report of them all, in any format, with a run's exit status.

#include "merge.h"

#include "options.h"
#include "report_file.h"
#include "sink.h"
#include "terminal.h"

#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <unistd.h>

namespace cancelexit {
namespace {

using nlohmann::json;

// The merged platforms: one per name and machine, named by the name alone
// when no other machine used it, else qualified by the machine, and
// further when a name so made is another's (a platform literally named
// "p@b"), so that no two share a column.
class merged_platforms {
  public:
    void add(const platform &p) {
        if (index_of_.emplace(key_of(p), all_.size()).second)
            all_.push_back(p);
    }
    // Names each platform; its index for each report's platform.
    std::vector<platform> named() const {
        std::vector<platform> out = all_;
        std::map<std::string, std::set<std::string>> machines_of;
        for (const platform &p : all_)
            machines_of[p.name].insert(p.where.host_name);
        for (platform &p : out)
            if (machines_of[p.name].size() > 1)
                p.name += "@" + p.where.host_name;
        for (size_t tries = 0; tries < 2; ++tries) {
            std::map<std::string, size_t> uses;
            for (const platform &p : out)
                ++uses[p.name];
            for (size_t i = 0; i < out.size(); ++i)
                if (uses[out[i].name] > 1)
                    out[i].name += tries == 0 ? "@" + out[i].where.host_name : "#" + std::to_string(i + 1);
        }
        return out;
    }
    size_t index_of(const platform &p) const { return index_of_.at(key_of(p)); }

  private:
    static std::pair<std::string, std::string> key_of(const platform &p) { return {p.name, p.where.host_name}; }
    std::vector<platform> all_;
    std::map<std::pair<std::string, std::string>, size_t> index_of_;
};

// What the first reading of a report found in its results.
struct results_seen {
    std::set<const scenario *> scenarios;
    std::map<std::string, size_t> platforms;  // each named, with its first result
    unsigned most_run = 1;
};

// A report checked whole, and the merged platform of each it describes.
struct checked_report {
    report_file file;
    std::map<std::string, size_t> merged;  // by the name in the report
};

// The first reading: every report checked whole, nothing kept of its
// results but what the merged report is laid out by.
std::vector<checked_report> check_every_report(const std::vector<std::string> &files, options &o,
                                               const std::atomic<int> &stopped) {
    std::vector<checked_report> reports;
    std::map<uint64_t, std::string> given;
    merged_platforms merged;
    std::set<const scenario *> scenarios_seen;
    for (const std::string &path : files) {
        results_seen seen;
        report_file report = read_report(
            path,
            [&](const json &r, size_t index) {
                run_record record = record_of(path, index, r);
                seen.scenarios.insert(record.what);
                seen.platforms.emplace(result_platform(path, index, r), index);
                seen.most_run = std::max(seen.most_run, record.run);
            },
            stopped);
        for (const auto &[name, index] : seen.platforms) {
            bool described = false;
            for (const platform &p : report.platforms)
                described = described || p.name == name;
            if (!described)
                throw bad_report(path + ": results[" + std::to_string(index) + "].platform '" + name +
                                 "' is a platform the report does not describe");
        }
        if (auto [first, fresh] = given.emplace(report.fingerprint, path); !fresh)
            throw bad_report(path + ": the same report as " + first->second + ", given twice");
        for (const platform &p : report.platforms)
            merged.add(p);
        scenarios_seen.insert(seen.scenarios.begin(), seen.scenarios.end());
        o.repeat = std::max(o.repeat, seen.most_run);
        reports.push_back({std::move(report), {}});
    }
    o.platforms = merged.named();
    for (const scenario &s : scenarios)
        if (scenarios_seen.count(&s))
            o.chosen.push_back(&s);
    for (checked_report &report : reports)
        for (const platform &p : report.file.platforms)
            report.merged[p.name] = merged.index_of(p);
    return reports;
}

// The second reading: each result added to the merged report and dropped.
void add_every_result(const std::vector<checked_report> &reports, const options &o, report_sink &sink,
                      const std::atomic<int> &stopped) {
    for (const checked_report &report : reports) {
        const std::string &path = report.file.path;
        report_file again = read_report(
            path,
            [&](const json &r, size_t index) {
                run_record record = record_of(path, index, r);
                record.where = &o.platforms[report.merged.at(result_platform(path, index, r))];
                record.ran = record.where->unavailable.empty();
                sink.add(record);
            },
            stopped);
        if (again.fingerprint != report.file.fingerprint)
            throw bad_report(path + ": changed while it was read");
    }
}

// The operands are the reports. known writes what they found as a list
// of known findings.
command_line parse_merge(command c, const std::vector<std::string> &args) {
    command_line m = parse_command(c, args, nullptr);
    if (!m.o.help && m.operands.empty())
        throw usage_error(c == command::known
                              ? "known takes the JSON reports whose findings it lists (e.g. cancelexit known "
                                "build/matrix.json)"
                              : "merge takes the JSON reports to merge (e.g. cancelexit merge a.json b.json)");
    m.o.platforms.clear();
    m.o.chosen.clear();
    if (c == command::known)
        m.o.output = format::known;
    return m;
}

}  // namespace

int merge_main(const std::vector<std::string> &args, const std::atomic<int> &stopped, command c) {
    command_line m;
    try {
        m = parse_merge(c, args);
    } catch (const usage_error &e) {
        return fail(e.what());
    }
    if (m.o.help) {
        write_help(std::cout, c);
        return all_held;
    }
    // Every report is read and checked before anything is written, then
    // read again a result at a time: memory does not grow with the reports.
    try {
        std::vector<checked_report> reports = check_every_report(m.operands, m.o, stopped);
        report_sink sink(m.o);
        add_every_result(reports, m.o, sink, stopped);
        if (int signal = stopped.load())
            throw stopped_reading{signal};
        return sink.finish(m.o, {colour_wanted(m.o.colours, STDOUT_FILENO), {}});
    } catch (const stopped_reading &stop) {
        fail("stopped by " + signal_name(stop.signal));
        return 128 + stop.signal;
    } catch (const std::runtime_error &e) {
        return fail(e.what());
    }
}

}  // namespace cancelexit
