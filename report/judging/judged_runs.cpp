#include "judging/judged_runs.h"

#include "judging/headline.h"
#include "judging/judge.h"
#include "judging/known.h"
#include "model/select.h"
#include "running/snapshot.h"
#include "text/escape.h"
#include "text/locale.h"

#include <algorithm>
#include <numeric>
#include <sstream>

namespace cancelexit {
namespace {

size_t index_of(verdict v) { return static_cast<size_t>(v); }

std::string got(const run_record &r) {
    const child_result &c = r.result;
    std::string out = ", stdout " + preview(c.out, c.out_capture);
    switch (c.how) {
    case ending::timed_out: return "no end within the time limit" + out;
    case ending::signalled: return signal_name(c.signal) + out;
    case ending::exited: break;
    }
    return "status " + std::to_string(c.status) + out;
}

// A group's lines are shown as its first run gave them (an address says
// what a triager needs: 0x0 is a null pointer), and compared with addresses
// and ids left out, so that runs alike make one group.
enum class text_for { showing, grouping };

// Left out before the line is shortened, so that where it is cut does not
// depend on how long they were.
std::string as_for(text_for use, std::string_view line) {
    return use == text_for::grouping ? normalised(line) : std::string(line);
}

// Lines that say nothing (blank, or a checker's bare "==123== " prefix) are
// passed over, so that the lines shown carry the reason. Looked for from
// the end: a checker's stderr has thousands of lines, of which the last
// few are kept.
std::vector<std::string> last_lines(std::string_view text, size_t count, text_for use) {
    std::vector<std::string> lines;
    for (size_t end = text.size(); end > 0 && lines.size() < count;) {
        size_t start = text.rfind('\n', end - 1);
        start = start == std::string_view::npos ? 0 : start + 1;
        std::string_view line = text.substr(start, end - start);
        if (line.find_first_not_of(" =0123456789") != std::string_view::npos)
            lines.push_back(shortened(as_for(use, shortened(line, 4096))));
        end = start == 0 ? 0 : start - 1;
    }
    std::reverse(lines.begin(), lines.end());
    return lines;
}

// What a group of runs shares beyond its headline: what came out, the
// reason when the probe failed, where a hung run was; with every_run, the
// last lines of stderr too.
std::string shared_details(const run_record &r, bool every_run, text_for use) {
    if (r.judged.verdict == verdict::skip)
        return "";
    std::string text = "  got:      " + as_for(use, got(r)) + "\n";
    // The headline is the reason itself when stderr named no fault: it is
    // said once.
    if (r.judged.verdict == verdict::error && headline(r) != r.judged.reason)
        text += "  why:      " + escaped(r.judged.reason, "") + "\n";
    // The left-out middle is a line of its own, so that no line is made of
    // the head's last and the tail's first.
    if (every_run)
        for (const std::string &line : last_lines(marked(r.result.err, r.result.err_capture), 5, use))
            text += "  stderr:   " + escaped(line) + "\n";
    for (const std::string &line : summary_lines(r.result.diag, !utf8_locale()))
        text += "  where:    " + escaped(as_for(use, line)) + "\n";
    // With every_run they follow the group (see backtrace_lines).
    if (!every_run && !r.result.diag.threads.empty() && !r.result.diag.backtrace.empty())
        text += "  where:    backtraces of every thread taken (see -v, --json or -f tap)\n";
    return text;
}

// How much of a long stderr its capture kept: the first run's, shown under its
// group, but not what tells runs apart (a pid one digit longer would).
std::string capture_note(const run_record &r) {
    if (!truncated(r.result.err, r.result.err_capture))
        return "";
    return "  (stderr: " + std::to_string(r.result.err_capture.bytes) + " bytes, the head and tail kept: " +
           left_out(r.result.err, r.result.err_capture) + ")\n";
}

}  // namespace

namespace {

// The headline before it is shortened.
std::string whole_headline(const run_record &r) {
    if (!r.ran || r.judged.verdict == verdict::skip)
        return r.judged.reason;
    // Marked, a truncated stderr's head and tail are never read as one line.
    return headline_of(marked(r.result.err, r.result.err_capture), r.judged.reason);
}

}  // namespace

std::string headline(const run_record &r) {
    if (!r.ran || r.judged.verdict == verdict::skip)
        return r.judged.reason;
    return shortened(whole_headline(r));
}

std::string details_shown(const run_record &r, bool every_run) {
    return shared_details(r, every_run, text_for::showing) + capture_note(r);
}

judged_runs::judged_runs(const options &o) : o_(&o), cells_(o.platforms.size() * scenarios.size()) {}

void judged_runs::add(const run_record &r) {
    size_t v = index_of(r.judged.verdict);
    if (std::optional<size_t> at = cell_at(*r.where, *r.scenario))
        ++cells_[*at][v];
    ++summary_[v];
    if (r.judged.verdict == verdict::pass)
        return;
    bool every_run = o_->verbosity > 0;
    std::string whole = whole_headline(r);
    std::string line = shortened(as_for(text_for::grouping, whole)),
                details = shared_details(r, every_run, text_for::grouping);
    // One group a run with -v; otherwise the runs alike, of any scenario.
    std::string which = every_run ? std::string(r.scenario->name) + " " + std::to_string(r.run) : "";
    auto key = std::make_tuple(r.where, r.judged.verdict, line + "\n" + details, which);
    auto group = finding_of_.find(key);
    if (group == finding_of_.end()) {
        if (findings_.size() == most_findings) {
            ++unshown_;
            return;
        }
        group = finding_of_.emplace(key, findings_.size()).first;
        std::vector<std::string> backtrace;
        if (every_run)
            backtrace = backtrace_lines(r.result.diag, most_backtrace_lines);
        findings_.push_back({r.where, r.judged.verdict, r.judged.reason, shortened(whole),
                             details_shown(r, every_run), std::move(line),
                             std::move(details), {}, {}, 0, r.run, r.run, {}, std::move(backtrace)});
    }
    finding &f = findings_[group->second];
    // The scenarios in the table's order, so that the first is the one the
    // table shows first.
    auto place = [&](const scenario *s) { return std::find(o_->chosen.begin(), o_->chosen.end(), s); };
    auto at = std::find_if(f.scenarios.begin(), f.scenarios.end(), [&](const scenario *s) { return place(s) >= place(r.scenario); });
    size_t i = static_cast<size_t>(at - f.scenarios.begin());
    if (at == f.scenarios.end() || *at != r.scenario) {
        f.scenarios.insert(at, r.scenario);
        f.runs_of.insert(f.runs_of.begin() + static_cast<long>(i), 0);
    }
    ++f.runs_of[i];
    ++f.count;
    f.first = std::min(f.first, r.run);
    f.last = std::max(f.last, r.run);
    if (f.some.size() < 5)
        f.some.push_back(r.run);
}

std::optional<size_t> judged_runs::cell_at(const platform &p, const scenario &s) const {
    const std::vector<platform> &platforms = o_->platforms;
    if (platforms.empty() || &p < platforms.data() || &p >= platforms.data() + platforms.size())
        return std::nullopt;
    return static_cast<size_t>(&p - platforms.data()) * scenarios.size() + static_cast<size_t>(&s - scenarios.data());
}

const verdict_counts &judged_runs::cell(const platform &p, const scenario &s) const {
    static const verdict_counts none{};
    std::optional<size_t> at = cell_at(p, s);
    return at ? cells_[*at] : none;
}

knowledge judged_runs::known(const platform &p, const scenario &s, verdict v) const {
    if (o_->known_file.empty())
        return knowledge::unlisted;
    if (!p.unavailable.empty())
        return knowledge::not_run;
    return listed(o_->known, p.name, s.name, v) ? knowledge::known : knowledge::fresh;
}

namespace {

uint64_t runs_in(const verdict_counts &counts) { return std::accumulate(counts.begin(), counts.end(), uint64_t(0)); }

}  // namespace

known_check judged_runs::check() const {
    known_check found;
    for (const platform &p : o_->platforms)
        for (const scenario *s : o_->chosen)
            for (verdict v : all_verdicts)
                if (v != verdict::pass && cell(p, *s)[index_of(v)] && known(p, *s, v) == knowledge::fresh)
                    found.fresh.push_back(p.name + " " + std::string(s->name) + " " + std::string(to_string(v)));
    for (const known_finding &k : o_->known) {
        const scenario *s = find_scenario(k.scenario);
        bool chosen = std::find(o_->chosen.begin(), o_->chosen.end(), s) != o_->chosen.end();
        size_t named = 0, ran = 0;
        uint64_t runs = 0, hits = 0;
        for (const platform &p : o_->platforms) {
            if (!names(k, p.name))
                continue;
            ++named;
            if (!p.unavailable.empty() || !chosen)
                continue;
            ++ran;
            runs += runs_in(cell(p, *s));
            hits += cell(p, *s)[index_of(k.v)];
        }
        // One of the platforms --only left out is not a slip.
        bool named_elsewhere = std::any_of(o_->named_platforms.begin(), o_->named_platforms.end(),
                                           [&](const std::string &name) { return names(k, name); });
        if (named == 0 && !named_elsewhere)
            found.no_platform.push_back(&k);
        else if (named == 0)
            continue;
        else if (ran == 0 && chosen)
            found.not_checked.push_back(&k);
        // A cell never run (--failfast) says nothing of its findings.
        else if (runs > 0 && hits == 0)
            (k.flaky && runs < runs_to_call_flaky_gone() ? found.unsettled : found.gone).push_back({&k, runs});
    }
    return found;
}

std::vector<const platform *> judged_runs::not_run() const {
    std::vector<const platform *> out;
    for (const platform &p : o_->platforms)
        if (!p.unavailable.empty())
            out.push_back(&p);
    return out;
}

namespace {

// A platform as its file or -p named it: a merge adds @HOST, and #ID, to a
// name that more than one machine shares.
std::string_view base_name(std::string_view name) { return name.substr(0, name.find('@')); }

}  // namespace

std::vector<const platform *> judged_runs::missing() const {
    std::vector<const platform *> out = not_run();
    std::erase_if(out, [&](const platform *p) {
        return std::any_of(o_->platforms.begin(), o_->platforms.end(), [&](const platform &other) {
            return other.unavailable.empty() && base_name(other.name) == base_name(p->name);
        });
    });
    if (!o_->allow_missing.empty())
        std::erase_if(out, [&](const platform *p) { return picked(o_->allow_missing, p->name, attributes_of(*p)); });
    return out;
}

std::vector<missing_shard> judged_runs::missing_shards() const {
    std::vector<missing_shard> out;
    for (const plan &p : o_->plans)
        for (unsigned k = 1; k <= p.shards; ++k) {
            if (std::find(p.reported.begin(), p.reported.end(), k) != p.reported.end())
                continue;
            missing_shard m{&p, k, {}};
            for (size_t i = 0; i < p.platforms.size(); ++i)
                if (p.shard_of[i] == k)
                    m.platforms.push_back(p.platforms[i]);
            out.push_back(std::move(m));
        }
    return out;
}

bool judged_runs::nothing_ran() const { return not_run().size() == o_->platforms.size(); }

int judged_runs::exit_status() const {
    if (summary_[index_of(verdict::error)] || nothing_ran())
        return cannot_run;
    // --strict-known without known findings fails for what did not run alone.
    if (o_->strict_known && (!missing().empty() || !missing_shards().empty()))
        return some_failed;
    if (!o_->known_file.empty()) {
        known_check c = check();
        bool strictly_held = !o_->strict_known || (c.gone.empty() && c.no_platform.empty());
        return c.fresh.empty() && strictly_held ? all_held : some_failed;
    }
    for (verdict v : {verdict::fail, verdict::hang, verdict::crash})
        if (summary_[index_of(v)])
            return some_failed;
    return all_held;
}

}  // namespace cancelexit
