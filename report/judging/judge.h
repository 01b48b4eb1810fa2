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

judgement judge(const scenario &s, const child_result &run);

// Quotes bytes for a one-line message: "cancel failed\n".
std::string quoted(std::string_view bytes);

// The same escapes without the quotes, for a line of another program's
// output shown on a terminal: nothing in it can move the cursor or retitle
// the window. Control characters become \xNN (a line end \n, unless
// line_end_as_n is false), and each of `backslashed` gets a backslash, as
// each format needs.
std::string escaped(std::string_view bytes, std::string_view backslashed = "\"\\", bool line_end_as_n = true);

// "\x1b" for the byte 0x1b.
std::string hex_escaped(unsigned char byte);

// A kept stream's text with the left-out middle marked, when there was one.
std::string marked(const std::string &text, const kept &k);

// Quoted, at most `most` bytes of it, with the length when it is longer.
std::string preview(const std::string &text, const kept &k, size_t most = 200);

// "status 1, stdout "cancel failed\n"".
std::string outcome(int status, std::string_view out);

}  // namespace cancelexit
