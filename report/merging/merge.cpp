// cancelexit merge: reads JSON reports, from one machine or many, and gives
// one report of them all, in any format, with a run's exit status.

#include "merge.h"

#include "options.h"
#include "report_file.h"
#include "result_spool.h"
#include "sink.h"
#include "terminal.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <tuple>
#include <unistd.h>

namespace cancelexit {
namespace {

// The merged platforms: one per name and machine, named by the name alone
// when no other machine used it, else qualified by the machine's host name,
// then, where machines share that too, by its id, and last by place when a
// name so made is another's (a platform literally named "p@b"), so that no
// two share a column.
class merged_platforms {
  public:
    // A report's platform; where it is among them (its machine's, if
    // another report described it first).
    size_t add(platform p) {
        auto [at, fresh] = index_of_.emplace(key_of(p), all_.size());
        if (fresh)
            all_.push_back(std::move(p));
        return at->second;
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

  private:
    static std::tuple<std::string, std::string, std::string> key_of(const platform &p) {
        return {p.name, p.where.host_name, p.where.machine_id};
    }
    std::vector<platform> all_;
    std::map<std::tuple<std::string, std::string, std::string>, size_t> index_of_;
};

// Every report read once and checked whole, each result kept in the spool
// under a number for its report's platform; the merged platforms made of
// what the reports describe. The merged platform of each number.
std::vector<size_t> read_every_report(const std::vector<std::string> &files, options &o, result_spool &spool,
                                      const std::atomic<int> &stopped) {
    std::vector<size_t> merged_of;
    std::map<uint64_t, std::string> given;
    merged_platforms merged;
    std::vector<bool> scenarios_seen(scenarios.size());
    for (const std::string &path : files) {
        // Each platform its results name: its number, and its first result.
        std::map<std::string, std::pair<uint32_t, size_t>> named;
        report_file report = read_report(
            path,
            [&](read_result &r, size_t index) {
                auto at = named.try_emplace(r.platform, static_cast<uint32_t>(merged_of.size() + named.size()), index).first;
                spool.put(r.record, at->second.first);
                scenarios_seen[static_cast<size_t>(r.record.what - scenarios.data())] = true;
                o.repeat = std::max(o.repeat, r.record.run);
            },
            stopped);
        for (const auto &[name, number] : named) {
            auto described = std::find_if(report.platforms.begin(), report.platforms.end(),
                                          [&](const platform &p) { return p.name == name; });
            if (described == report.platforms.end())
                throw bad_report(path + ": results[" + std::to_string(number.second) + "].platform '" + name +
                                 "' is a platform the report does not describe");
        }
        if (auto [first, fresh] = given.emplace(report.fingerprint, path); !fresh)
            throw bad_report(path + ": the same report as " + first->second + ", given twice");
        for (std::string &name : report.given_platforms)
            if (std::find(o.named_platforms.begin(), o.named_platforms.end(), name) == o.named_platforms.end())
                o.named_platforms.push_back(std::move(name));
        merged_of.resize(merged_of.size() + named.size());
        for (platform &p : report.platforms) {
            auto results_of = named.find(p.name);
            size_t at = merged.add(std::move(p));
            if (results_of != named.end())
                merged_of[results_of->second.first] = at;
        }
    }
    o.reports = files.size();
    o.platforms = merged.named();
    for (size_t s = 0; s < scenarios.size(); ++s)
        if (scenarios_seen[s])
            o.chosen.push_back(&scenarios[s]);
    return merged_of;
}

// Each result, from the spool, added to the merged report and dropped.
void add_every_result(result_spool &spool, const std::vector<size_t> &merged_of, const options &o, report_sink &sink,
                      const std::atomic<int> &stopped) {
    if (!spool.written_whole())
        throw std::runtime_error("cannot write a temporary file in " + spool_directory() + ": " + last_error());
    run_record r{};
    for (uint32_t platform; spool.next(r, platform);) {
        if (int signal = stopped.load())
            throw stopped_reading{signal};
        r.where = &o.platforms[merged_of[platform]];
        r.ran = r.where->unavailable.empty();
        sink.add(r);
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
    m.o.named_platforms.clear();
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
        return standard_output_written();
    }
    // Every report is read once and checked before anything is written,
    // its results kept in a spool: memory does not grow with the reports.
    try {
        result_spool spool;
        std::vector<size_t> merged_of = read_every_report(m.operands, m.o, spool, stopped);
        report_sink sink(m.o);
        add_every_result(spool, merged_of, m.o, sink, stopped);
        if (int signal = stopped.load())
            throw stopped_reading{signal};
        return sink.finish(m.o, {colour_wanted(m.o.colours, STDOUT_FILENO), {}});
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
