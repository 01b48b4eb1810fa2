// How often a cell's runs gave a verdict, and how sure that is.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace cancelexit {

struct rate {
    double share, low, high;  // from 0 to 1
};

// The share of `runs` that `hits` is, with its 95% Wilson score interval,
// which stays within 0 and 1 and is honest for few runs and rare hits: 0
// hits in 300 runs bound the share below 1.3%, in 3 below 56%.
inline rate wilson(uint64_t hits, uint64_t runs) {
    if (runs == 0)
        return {0, 0, 1};
    constexpr double z = 1.959963984540054;
    double n = static_cast<double>(runs), p = static_cast<double>(hits) / n;
    double centre = (p + z * z / (2 * n)) / (1 + z * z / n);
    double half = z / (1 + z * z / n) * std::sqrt(p * (1 - p) / n + z * z / (4 * n * n));
    return {p, hits == 0 ? 0 : std::max(0.0, centre - half), hits == runs ? 1 : std::min(1.0, centre + half)};
}

// The fewest runs a race hunt takes: 10 runs that all pass bound a race's
// rate below 28% (95% Wilson interval), one run only below 79%.
// scripts/matrix --ci scales no count below it (fewest_runs there), and
// cancelexit known warns of a list made from fewer.
inline constexpr uint64_t fewest_runs_of_a_hunt = 10;

// The fewest runs without a verdict that bound its rate below 1%: 381, as
// the 95% Wilson interval of none in them is (the rule of three, 3 in N,
// would say 300).
inline uint64_t runs_to_bound_below_1_percent() {
    static const uint64_t runs = [] {
        uint64_t n = 1;
        while (wilson(0, n).high >= 0.01)
            ++n;
        return n;
    }();
    return runs;
}

}  // namespace cancelexit
