// cancelexit merge: reads JSON reports, from one machine or many, and gives
// one report of them all, in any format, with a run's exit status.

#include "merge.h"

#include "options.h"
#include "report_file.h"
#include "sink.h"

#include <iostream>
#include <map>
#include <set>
#include <tuple>

namespace cancelexit {
namespace {

// The merged platforms: one per name and machine, named by the name alone
// when no other machine used it, else qualified by the machine's host name,
// then, where machines share that too, by its id, and last by place when a
// name so made is another's (a platform literally named "p@b"), so that no
// two share a column.
class merged_platforms {
  public:
    void add(const platform &p) {
        if (index_of_.emplace(key_of(p), all_.size()).second)
            all_.push_back(p);
    }
    // Each platform named, given away: the merged report's own.
    std::vector<platform> named() {
        using qualifier = std::string (*)(const platform &, size_t);
        const qualifier by_host = [](const platform &p, size_t) { return "@" + p.where.host_name; };
        const qualifier by_machine = [](const platform &p, size_t i) {
            return "#" + (p.where.machine_id.empty() ? std::to_string(i + 1) : p.where.machine_id.substr(0, 8));
        };
        const qualifier by_place = [](const platform &, size_t i) { return "#" + std::to_string(i + 1); };
        std::vector<platform> out = std::move(all_);
        for (qualifier qualified : {by_host, by_machine, by_place}) {
            std::map<std::string, size_t> uses;
            for (const platform &p : out)
                ++uses[p.name];
            for (size_t i = 0; i < out.size(); ++i)
                if (uses[out[i].name] > 1)
                    out[i].name += qualified(out[i], i);
        }
        return out;
    }
    // Where a report's platform is among them.
    size_t index_of(const platform &p) const { return index_of_.at(key_of(p)); }

  private:
    static std::tuple<std::string, std::string, std::string> key_of(const platform &p) {
        return {p.name, p.where.host_name, p.where.machine_id};
    }
    std::vector<platform> all_;
    std::map<std::tuple<std::string, std::string, std::string>, size_t> index_of_;
};

// What the first reading of a report found in its results.
struct results_seen {
    std::set<const scenario *> scenarios;
    std::map<std::string, size_t> platforms;  // each named, with its first result
    unsigned most_run = 1;
};

// A report checked whole: where its platforms are in the merged report.
struct checked_report {
    std::string path;
    uint64_t fingerprint;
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
            [&](read_result &r, size_t index) {
                seen.scenarios.insert(r.record.what);
                seen.platforms.emplace(r.platform, index);
                seen.most_run = std::max(seen.most_run, r.record.run);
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
        checked_report checked{path, report.fingerprint, {}};
        for (const platform &p : report.platforms) {
            merged.add(p);
            checked.merged[p.name] = merged.index_of(p);
        }
        scenarios_seen.insert(seen.scenarios.begin(), seen.scenarios.end());
        o.repeat = std::max(o.repeat, seen.most_run);
        reports.push_back(std::move(checked));
    }
    o.platforms = merged.named();
    for (const scenario &s : scenarios)
        if (scenarios_seen.count(&s))
            o.chosen.push_back(&s);
    return reports;
}

// The second reading: each result added to the merged report and dropped.
// The first found the file whole, so that anything else found now, or
// another fingerprint, is the file changed in between.
void add_every_result(const std::vector<checked_report> &reports, const options &o, report_sink &sink,
                      const std::atomic<int> &stopped) {
    for (const checked_report &report : reports) {
        auto changed = [&] { return bad_report(report.path + " changed while it was read"); };
        report_file again;
        try {
            again = read_report(
                report.path,
                [&](read_result &r, size_t) {
                    auto merged = report.merged.find(r.platform);
                    if (merged == report.merged.end())
                        throw changed();
                    r.record.where = &o.platforms[merged->second];
                    r.record.ran = r.record.where->unavailable.empty();
                    sink.add(r.record);
                },
                stopped);
        } catch (const bad_report &) {
            throw changed();
        }
        if (again.fingerprint != report.fingerprint)
            throw changed();
    }
}

// The operands are the reports.
command_line parse_merge(const std::vector<std::string> &args) {
    command_line m = parse_command(command::merge, args, nullptr);
    if (!m.o.help && m.operands.empty())
        throw usage_error("merge takes the JSON reports to merge (e.g. cancelexit merge a.json b.json)");
    m.o.platforms.clear();
    m.o.chosen.clear();
    return m;
}

}  // namespace

int merge_main(const std::vector<std::string> &args, const std::atomic<int> &stopped) {
    command_line m;
    try {
        m = parse_merge(args);
    } catch (const usage_error &e) {
        return fail(e.what());
    }
    if (m.o.help) {
        write_help(std::cout, command::merge);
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
        return sink.finish(m.o, {});
    } catch (const stopped_reading &stop) {
        fail("stopped by " + signal_name(stop.signal));
        return 128 + stop.signal;
    } catch (const std::runtime_error &e) {
        return fail(e.what());
    } catch (const std::bad_alloc &) {
        return fail("memory ran out while the reports were merged");
    }
}

}  // namespace cancelexit
