/*
 * Names a signal by its abbreviation, or by its number when it has none.
 */
#include "model/run.h"

#include <cstring>

namespace cancelexit {

std::string signal_name(int signal) {
    if (const char *abbrev = sigabbrev_np(signal))
        return std::string("SIG") + abbrev;
    return "signal " + std::to_string(signal);
}

}  // namespace cancelexit
