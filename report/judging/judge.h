// Turns what a run did into its verdict.
#pragma once

#include "child.h"
#include "scenario.h"

#include <string>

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

// Takes the host's start mark (CANCELEXIT_STARTED) out of a run's stderr;
// whether it was there, that is whether the host reached its main.
bool take_start_mark(child_result &run);

// A remote host's death by a signal, which ssh shows as its status 255,
// told by cancelexit-remote's line on stderr: the run made signalled, the
// line taken out.
void take_remote_signal(child_result &run);

// reached_main false: the host never reached its main, so a run that did
// not give the right outcome is the probe's error, not the platform's.
// remote: the host ran through ssh, whose status 255 is its own (the
// connection failed), the probe's error too.
judgement judge(const scenario &s, const child_result &run, bool reached_main = true, bool remote = false);

// Quotes bytes for a one-line message: "cancel failed\n".
std::string quoted(std::string_view bytes);

// The same escapes without the quotes, for a line of another program's
// output, or a name or reason from outside, shown on a terminal or in any
// format: nothing in it can move the cursor, retitle the window or make a
// document invalid. Each byte that is not part of a plain character (valid
// UTF-8, neither a control, a noncharacter nor a separator) becomes \xNN
// (a line end \n, unless line_end_as_n is false), and each of `backslashed`
// gets a backslash, as each format needs. Escaped text is escaped again
// unchanged when `backslashed` is empty.
std::string escaped(std::string_view bytes, std::string_view backslashed = "\"\\", bool line_end_as_n = true);

// The same for text shown as lines (an XML element, a YAML string): line
// ends and tabs kept, nothing backslashed.
std::string escaped_lines(std::string_view bytes);

// "\x1b" for the byte 0x1b.
std::string hex_escaped(unsigned char byte);

// "[... 123 bytes left out ...]": the marker of a kept stream's middle.
std::string left_out(const std::string &text, const kept &k);

// A kept stream's text with the left-out middle marked, when there was one.
std::string marked(const std::string &text, const kept &k);

// Quoted, at most `most` bytes of it, with the length when it is longer.
std::string preview(const std::string &text, const kept &k, size_t most = 200);

// "status 1, stdout "cancel failed\n"".
std::string outcome(int status, std::string_view out);

}  // namespace cancelexit
