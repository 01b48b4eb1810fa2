// What the runs came to, kept in memory that does not grow with their
// number: a count of each verdict per platform and scenario, and the runs
// that did not pass, grouped when they did not pass in the same way.
#pragma once

#include "report.h"

#include <array>
#include <map>
#include <tuple>

namespace cancelexit {

using verdict_counts = std::array<uint64_t, std::size(all_verdicts)>;

// Runs of one platform and scenario that did not pass with the same details.
struct finding {
    const platform *where;
    const scenario *what;
    verdict v;
    std::string reason;
    std::string details;  // lines, each starting with two spaces
    uint64_t count = 0;
    unsigned first = 0, last = 0;  // the lowest and highest run number
    std::vector<unsigned> some;     // the first few run numbers
};

class tally {
  public:
    void add(const run_record &r);

    const verdict_counts &cell(const platform &p, const scenario &s) const;
    const verdict_counts &summary() const { return summary_; }
    const std::vector<finding> &findings() const { return findings_; }
    // Runs that did not pass but have no finding of their own, past the
    // number kept.
    uint64_t unshown() const { return unshown_; }
    int exit_status() const;

    static constexpr size_t most_findings = 1000;

  private:
    std::map<std::pair<const platform *, const scenario *>, verdict_counts> cells_;
    verdict_counts summary_{};
    std::vector<finding> findings_;
    std::map<std::tuple<const platform *, const scenario *, verdict, std::string>, size_t> finding_of_;
    uint64_t unshown_ = 0;
};

// The details of a run that did not pass, as the text output shows them.
std::string details_of(const run_record &r);

}  // namespace cancelexit
