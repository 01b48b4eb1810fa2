/*
 * Builds the version text, adding the commit in parentheses unless it is empty.
 */
#include "report.h"

#include "commit.h"

namespace cancelexit {

std::string report_version() {
    const std::string commit = CANCELEXIT_COMMIT;
    return commit.empty() ? CANCELEXIT_VERSION : CANCELEXIT_VERSION " (commit " + commit + ")";
}

}  // namespace cancelexit
