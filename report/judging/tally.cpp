/*
 * Counts run verdicts per platform and scenario and in total, and gathers the runs that did not
 * pass into findings. Each run enters through add, which updates both counts and then, unless it
 * passed, uses the text from details_of as part of the key that decides which finding it joins.
 * The exit status is drawn from the totals alone, so it does not depend on which findings were
 * kept.
 */
#include "tally.h"

#include "terminal.h"

#include <sstream>

namespace cancelexit {
namespace {

size_t index_of(verdict v) { return static_cast<size_t>(v); }

std::string got(const run_record &r) {
    const child_result &c = r.result;
    std::string out = ", stdout " + preview(c.out, c.out_kept);
    switch (c.how) {
    case ending::timed_out: return "no end within the time limit" + out;
    case ending::signalled: return signal_name(c.signal) + out;
    case ending::exited: break;
    }
    return "status " + std::to_string(c.status) + out;
}

// A checker's "==123==" prefix with its process id left out, so that runs
// that failed the same way read the same (and are shown once).
std::string without_pid(std::string line) {
    // The search starts past the opening "==": in "==123== x" it gives 5, and "123" becomes "PID".
    // In "====" it gives 2, so there are no digits to replace.
    size_t end = line.find("==", 2);
    if (line.rfind("==", 0) == 0 && end != std::string::npos && end > 2 &&
        line.find_first_not_of("0123456789", 2) == end)
        line.replace(2, end - 2, "PID");
    return line;
}

// Lines that say nothing (blank, or a checker's bare "==123== " prefix) are
// passed over, so that the lines shown carry the reason.
std::vector<std::string> last_lines(const std::string &text, size_t count) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find_first_not_of(" =0123456789") != std::string::npos)
            lines.push_back(without_pid(line));
    // With fewer lines than count, the subtraction would reach before the start of the vector.
    if (lines.size() > count)
        lines.erase(lines.begin(), lines.end() - static_cast<long>(count));
    return lines;
}

}  // namespace

std::string details_of(const run_record &r) {
    if (r.verdict.what == verdict::skip)
        return "  " + r.verdict.reason + "\n";
    std::string text = "  expected: " + outcome(r.what->status, r.what->out) + "\n  got:      " + got(r) + "\n";
    if (r.verdict.what == verdict::error)
        text += "  why:      " + r.verdict.reason + "\n";
    for (const std::string &line : last_lines(r.result.err, 5))
        text += "  stderr:   " + escaped(line) + "\n";
    for (const std::string &line : summary_lines(r.result.diag, !utf8_locale()))
        text += "  where:    " + escaped(line) + "\n";
    if (truncated(r.result.err, r.result.err_kept))
        text += "  (stderr: " + std::to_string(r.result.err_kept.bytes) + " bytes, only the head and tail kept)\n";
    return text;
}

void tally::add(const run_record &r) {
    size_t v = index_of(r.verdict.what);
    ++cells_[{r.where, r.what}][v];
    ++summary_[v];
    if (r.verdict.what == verdict::pass)
        return;
    // Text that differs from run to run in these details splits what would otherwise be one
    // finding.
    std::string details = details_of(r);
    auto key = std::make_tuple(r.where, r.what, r.verdict.what, details);
    auto known = finding_of_.find(key);
    if (known == finding_of_.end()) {
        // At the limit only a new kind of finding is turned away; runs matching a kept one still
        // join it. What is counted here is runs, not distinct findings.
        if (findings_.size() == most_findings) {
            ++unshown_;
            return;
        }
        // The size before push_back is the new finding's index, and an index stays good when the
        // vector reallocates.
        known = finding_of_.emplace(key, findings_.size()).first;
        // The count starts at 0 because the shared lines below count this run too.
        findings_.push_back({r.where, r.what, r.verdict.what, r.verdict.reason, details, 0, r.run, r.run, {}});
    }
    finding &f = findings_[known->second];
    ++f.count;
    f.first = std::min(f.first, r.run);
    f.last = std::max(f.last, r.run);
    if (f.some.size() < 5)
        f.some.push_back(r.run);
}

const verdict_counts &tally::cell(const platform &p, const scenario &s) const {
    // Static, because a reference to it is returned.
    static const verdict_counts none{};
    auto found = cells_.find({&p, &s});
    return found == cells_.end() ? none : found->second;
}

// An error outranks failures; skips alone still give all_held.
int tally::exit_status() const {
    if (summary_[index_of(verdict::error)])
        return cannot_run;
    for (verdict v : {verdict::fail, verdict::hang, verdict::crash})
        if (summary_[index_of(v)])
            return some_failed;
    return all_held;
}

}  // namespace cancelexit
