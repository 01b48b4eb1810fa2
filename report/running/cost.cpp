/*
 * Prices a run by its platform's own seconds, else by its wrapper: unwrapped at cpu 0.5, 0.015 s
 * costs 0.0075 core-seconds.
 */
#include "running/cost.h"

#include "running/snapshot.h"

namespace cancelexit {

double seconds_of_a_run(const platform &p) {
    if (p.seconds > 0)
        return p.seconds;
    const std::string wrapper = wrapper_of(p.command);
    return wrapper.rfind("valgrind", 0) == 0 ? 3 : !wrapper.empty() ? 0.25 : 0.015;
}

double cost_of_a_run(const platform &p) { return seconds_of_a_run(p) * p.cpu; }

}  // namespace cancelexit
