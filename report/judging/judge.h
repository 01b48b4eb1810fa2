// Turns what a run did into its verdict.
#pragma once

#include "child.h"
#include "scenario.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace cancelexit {

// error: the probe itself could not run the scenario (the host was called
// wrongly or could not set the scenario up); it says nothing of the platform.
enum class verdict { pass, fail, hang, crash, skip, error };
inline constexpr verdict all_verdicts[] = {verdict::pass, verdict::fail,  verdict::hang,
                                           verdict::crash, verdict::skip, verdict::error};

std::string_view to_string(verdict v);

struct judgement {
    verdict what;
    std::string reason;  // empty for a pass
};

// What the host's start marks (CANCELEXIT_STARTED, the run's mark and a
// scenario) said: the scenarios named, one a line; none when the host never
// reached its main. The same line with another mark, or none, is the host's
// own.
struct start_marks {
    std::vector<std::string> scenarios;

    bool reached_main() const { return !scenarios.empty(); }
    bool named(std::string_view scenario) const {
        return std::find(scenarios.begin(), scenarios.end(), scenario) != scenarios.end();
    }
};

// Takes the host's start marks out of a run's stderr.
start_marks take_start_mark(child_result &run);

// A remote host's death by a signal, which ssh shows as its status 255,
// told by cancelexit-remote's last line on stderr, which carries the mark
// only it was given: the run made signalled, the line taken out.
void take_remote_signal(child_result &run);

// A run is the scenario's only when its host said it reached its main for
// that scenario: one that never said so and gave the right outcome ran some
// other program (a wrapper that exits 0), and one whose host was started for
// another scenario tested nothing of this one; both are the probe's error.
// A host that never reached main and did not give the right outcome
// crashed before main (the platform's crash: its loader, emulator or
// checker), exited before it (the platform's fail), or could not be
// executed (status 125, 126, 127: the probe's error).
// remote: the host ran through ssh, whose status 255 is its own (the
// connection failed), the probe's error too.
judgement judge(const scenario &s, const child_result &run, const start_marks &started, bool remote = false);

// "[... 123 bytes left out ...]": the marker of a kept stream's middle.
std::string left_out(const std::string &text, const kept &k);

// A kept stream's text with the left-out middle marked, when there was one.
std::string marked(const std::string &text, const kept &k);

// Quoted, at most `most` bytes of it, with the length when it is longer.
std::string preview(const std::string &text, const kept &k, size_t most = 200);

// "status 1, stdout "cancel failed\n"".
std::string outcome(int status, std::string_view out);

}  // namespace cancelexit
