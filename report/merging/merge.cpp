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

// The merged platform of the results of a platform that is not merged (a
// placeholder of a plan's).
constexpr size_t not_merged = size_t(-1);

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
    // Each platform's name as its report gave it, before it is qualified.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const platform &p : all_)
            out.push_back(p.name);
        return out;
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

// The reports' plans, each once, with the shards reported by any of them;
// a plain run's plan (one shard) whose platforms another plan has too says
// nothing that one does not (the matrix's parts, within the matrix's plan).
std::vector<plan> merged_plans(const std::vector<plan> &read) {
    std::vector<plan> out;
    for (const plan &p : read) {
        auto same = std::find_if(out.begin(), out.end(), [&](const plan &q) { return q.same_plan(p); });
        if (same == out.end()) {
            out.push_back(p);
            continue;
        }
        for (unsigned k : p.reported)
            if (std::find(same->reported.begin(), same->reported.end(), k) == same->reported.end())
                same->reported.push_back(k);
        std::sort(same->reported.begin(), same->reported.end());
    }
    auto within = [&](const plan &p, const plan &q) {
        return &p != &q && std::all_of(p.platforms.begin(), p.platforms.end(), [&](const std::string &name) {
                   return std::find(q.platforms.begin(), q.platforms.end(), name) != q.platforms.end();
               });
    };
    std::vector<plan> kept;
    for (const plan &p : out)
        if (p.shards > 1 || std::none_of(out.begin(), out.end(), [&](const plan &q) { return within(p, q); }))
            kept.push_back(p);
    return kept;
}

// A platform given to a plan that no report merged has: shown as one that
// did not run, with the shard it was dealt to.
void add_platforms_no_report_has(options &o, std::vector<std::string> &names) {
    for (const plan &p : o.plans)
        for (size_t i = 0; i < p.platforms.size(); ++i) {
            if (std::find(names.begin(), names.end(), p.platforms[i]) != names.end())
                continue;
            unsigned k = p.shard_of[i];
            bool reported = std::find(p.reported.begin(), p.reported.end(), k) != p.reported.end();
            std::string why = p.shards == 1 || reported
                                  ? "given to the plan, but in no report merged here"
                                  : "in shard " + std::to_string(k) + " of " + std::to_string(p.shards) +
                                        ", whose report is not among those merged (scripts/matrix --shard " +
                                        std::to_string(k) + "/" + std::to_string(p.shards) + " runs it)";
            platform missing{p.platforms[i], {}, why, {}};
            missing.read_back = missing.planned = true;
            o.platforms.push_back(std::move(missing));
            names.push_back(p.platforms[i]);
        }
}

// The platforms in the order of the plans that name them (a platforms
// file's), those of no plan after them as they came; `merged_of` follows.
void order_as_planned(options &o, const std::vector<std::string> &names, std::vector<size_t> &merged_of) {
    std::map<std::string, std::pair<size_t, size_t>> place;
    for (size_t p = 0; p < o.plans.size(); ++p)
        for (size_t i = 0; i < o.plans[p].platforms.size(); ++i)
            place.try_emplace(o.plans[p].platforms[i], p, i);
    std::vector<size_t> order(o.platforms.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    auto rank = [&](size_t i) {
        auto at = place.find(names[i]);
        return at == place.end() ? std::pair(o.plans.size(), size_t(0)) : at->second;
    };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return rank(a) < rank(b); });
    std::vector<platform> sorted;
    std::vector<size_t> moved_to(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        moved_to[order[i]] = i;
        sorted.push_back(std::move(o.platforms[order[i]]));
    }
    o.platforms = std::move(sorted);
    for (size_t &at : merged_of)
        if (at != not_merged)
            at = moved_to[at];
}

// Every report read once and checked whole, each result kept in the spool
// under a number for its report's platform; the merged platforms made of
// what the reports describe. The merged platform of each number.
std::vector<size_t> read_every_report(const std::vector<std::string> &files, options &o, result_spool &spool,
                                      const std::atomic<int> &stopped) {
    std::vector<size_t> merged_of;
    std::map<uint64_t, std::string> given;
    merged_platforms merged;
    std::vector<bool> scenarios_seen(scenarios.size());
    std::vector<plan> plans;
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
        plans.insert(plans.end(), report.plans.begin(), report.plans.end());
        merged_of.resize(merged_of.size() + named.size(), not_merged);
        for (platform &p : report.platforms) {
            // A placeholder of a plan's is made anew from the plans, below.
            if (p.planned)
                continue;
            auto results_of = named.find(p.name);
            size_t at = merged.add(std::move(p));
            if (results_of != named.end())
                merged_of[results_of->second.first] = at;
        }
    }
    o.reports = files.size();
    std::vector<std::string> names = merged.names();
    o.platforms = merged.named();
    o.plans = merged_plans(plans);
    add_platforms_no_report_has(o, names);
    order_as_planned(o, names, merged_of);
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
        if (merged_of[platform] == not_merged)
            continue;
        r.where = &o.platforms[merged_of[platform]];
        r.ran = r.where->unavailable.empty();
        sink.add(r);
    }
    // A plan's platform no report had is skipped, as a run skips one that
    // is not installed.
    for (const platform &p : o.platforms)
        if (p.planned)
            for (const scenario *s : o.chosen)
                sink.add({&p, s, 1, {}, {verdict::skip, p.unavailable}, false});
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
