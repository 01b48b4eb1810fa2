// The temporary file a whole document is written to beside its final
// place, named so that one left by a report that was killed can be told
// apart from anyone else's and removed by the next report.
#pragma once

#include <string>

namespace cancelexit {

// "FILE.cancelexit-PID-XXXXXX", PID this process's, for mkstemp.
std::string temporary_beside(const std::string &file);

// Removes the temporaries beside FILE left by reports that are no longer
// running; those of a running report, and every other file, are kept.
void remove_temporaries_of_ended_reports(const std::string &file);

}  // namespace cancelexit
