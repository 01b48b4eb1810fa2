// What the runs came to, kept in memory that does not grow with their
// number: a count of each verdict per platform and scenario, and the runs
// that did not pass, grouped when they did not pass in the same way.
#pragma once

#include "report.h"

#include <array>
#include <map>
#include <optional>
#include <tuple>

namespace cancelexit {

using verdict_counts = std::array<uint64_t, std::size(all_verdicts)>;

// Runs of one platform that did not pass alike: the same verdict, headline
// and details once addresses and ids are left out, in one scenario or many.
// What it shows is its first run's own.
struct finding {
    const platform *where;
    verdict v;
    std::string reason;
    std::string headline;
    std::string details;  // lines, each starting with two spaces
    // The headline and details as the runs share them (see normalised): what
    // tells groups apart.
    std::string headline_alike, details_alike;
    std::vector<const scenario *> what;  // in the table's order
    std::vector<uint64_t> runs_of;       // how many runs of each
    uint64_t count = 0;
    unsigned first = 0, last = 0;   // the lowest and highest run number
    std::vector<unsigned> some;     // the first few run numbers
    std::vector<std::string> backtrace;  // with -v, the run's backtraces (see backtrace_lines)

    // The command of its first scenario; none for a platform that cannot run.
    std::vector<std::string> reproduce() const;
    // That command as one line for a shell, in the directory it ran in.
    std::string reproduce_line() const;
};

// Whether a cell's verdict was in the known findings (--known); not_run for
// a platform that did not run, which has none of its own.
enum class knowledge { unlisted, known, fresh, not_run };

// A known finding that no run of the platforms it names gave, in `runs` runs.
struct unseen_finding {
    const known_finding *k;
    uint64_t runs;
};

// A shard of a plan whose report is not among those merged.
struct missing_shard {
    const plan *of;
    unsigned shard;
    std::vector<std::string> platforms;  // dealt to it
};

// What --known found.
struct known_check {
    std::vector<std::string> fresh;       // "platform scenario verdict" each
    std::vector<unseen_finding> gone;
    std::vector<unseen_finding> unsettled;  // flaky, unseen in too few runs to be gone
    std::vector<const known_finding *> not_checked;  // no platform it names ran
    std::vector<const known_finding *> no_platform;  // it names no platform the report knows of, a slip
};

class tally {
  public:
    explicit tally(const options &o);

    void add(const run_record &r);

    const verdict_counts &cell(const platform &p, const scenario &s) const;
    const verdict_counts &summary() const { return summary_; }
    const options &given() const { return *o_; }
    const std::vector<finding> &findings() const { return findings_; }
    // Runs that did not pass but have no finding of their own, past the
    // number kept.
    uint64_t unshown() const { return unshown_; }

    // Known or new, when the report was given known findings.
    knowledge known(const platform &p, const scenario &s, verdict v) const;
    known_check check() const;
    // The platforms that did not run (not installed, not built, not
    // fetched, not booted), and of those the ones --strict-known fails for:
    // all but what --allow-missing names and those that ran on another
    // machine of a merge (the same name, qualified by another host).
    std::vector<const platform *> not_run() const;
    std::vector<const platform *> missing() const;
    // The shards of the plans merged whose reports are not among them,
    // which --strict-known fails for.
    std::vector<missing_shard> missing_shards() const;
    // Whether no platform ran at all: nothing was judged.
    bool nothing_ran() const;
    int exit_status() const;

    static constexpr size_t most_findings = 1000;
    static constexpr size_t most_backtrace_lines = 60;  // of each run, with -v

  private:
    // Where a cell's counts are; none for a platform the report does not
    // have.
    std::optional<size_t> cell_at(const platform &p, const scenario &s) const;

    const options *o_;
    // A cell for each of the report's platforms and every scenario, in the
    // platforms' order: many machines merged are thousands of cells.
    std::vector<verdict_counts> cells_;
    verdict_counts summary_{};
    std::vector<finding> findings_;
    std::map<std::tuple<const platform *, verdict, std::string, std::string>, size_t> finding_of_;
    uint64_t unshown_ = 0;
};

// The headline of a run that did not pass (see headline_of), as it came.
std::string headline(const run_record &r);

// The details of a run that did not pass: expected, got, the headline and
// the last lines of stderr, as JUnit shows one run.
std::string details_of(const run_record &r);

// The directory p's runs ran in: this process's, or for a platform read
// back, the one its report recorded (empty when it recorded none).
std::string directory_of(const platform &p);

// The command that reproduces a run of s on p, as the run was made (see
// platform::read_back); none when p cannot run or its report did not say.
std::vector<std::string> reproduce_of(const platform &p, const scenario &s);

// That command as one line for a shell, in the directory it ran in; for a
// kernel's guest, said to be the guest's, with the command that boots the
// guest from the machine that booted it and runs s there. "" when none.
std::string reproduce_line_of(const platform &p, const scenario &s);

}  // namespace cancelexit
