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

}  // namespace cancelexit
