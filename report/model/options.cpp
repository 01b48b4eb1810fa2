/*
 * Counts the runs asked for: 3 scenarios with 5 repeats make 15 on an available platform, 3 on an
 * unavailable one.
 */
#include "model/options.h"

namespace cancelexit {

uint64_t options::runs() const {
    uint64_t total = 0;
    for (const platform &p : platforms)
        total += chosen.size() * (p.unavailable.empty() ? uint64_t(repeat) : 1);
    return total;
}

}  // namespace cancelexit
