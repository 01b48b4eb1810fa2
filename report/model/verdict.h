// A run's verdict, and the report's exit status that the verdicts come to.
#pragma once

#include <string>
#include <string_view>

namespace cancelexit {

// error: the probe itself could not run the scenario (the host was called
// wrongly or could not set the scenario up); it says nothing of the platform.
enum class verdict { pass, fail, hang, crash, skip, error };
inline constexpr verdict all_verdicts[] = {verdict::pass, verdict::fail,  verdict::hang,
                                           verdict::crash, verdict::skip, verdict::error};

std::string_view to_string(verdict v);

struct judgement {
    cancelexit::verdict verdict;
    std::string reason;  // empty for a pass
};

// The report's exit status.
inline constexpr int all_held = 0, some_failed = 1, cannot_run = 2;

}  // namespace cancelexit
