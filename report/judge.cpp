/*
 * Turns a finished run into a verdict and a reason by comparing it with what the scenario expects.
 * judge looks first at how the run ended, then at status and stdout, and last at the still-loaded
 * mark in stderr; quoted keeps the stdout shown in a reason on one line.
 */
#include "judge.h"

#include <cstdio>

namespace cancelexit {

std::string_view to_string(verdict v) {
    switch (v) {
    case verdict::pass: return "pass";
    case verdict::fail: return "fail";
    case verdict::hang: return "hang";
    case verdict::crash: return "crash";
    case verdict::skip: return "skip";
    }
    return "?";
}

std::string quoted(std::string_view bytes) {
    std::string q = "\"";
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, are not negative and pass through
    // instead of being escaped; a tab becomes \x09.
    for (unsigned char c : bytes) {
        if (c == '\n')
            q += "\\n";
        else if (c == '"' || c == '\\')
            q += {'\\', static_cast<char>(c)};
        else if (c < 0x20 || c == 0x7f) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            q += hex;
        } else
            q += static_cast<char>(c);
    }
    return q + "\"";
}

namespace {

bool said_still_loaded(const child_result &run) { return run.err.find(CANCELEXIT_STILL_LOADED) != std::string::npos; }

}  // namespace

std::string outcome(int status, std::string_view out) {
    return "status " + std::to_string(status) + ", stdout " + quoted(out);
}

judgement judge(const scenario &s, const child_result &run) {
    if (run.how == ending::timed_out)
        return {verdict::hang, "no end within the time limit"};
    if (run.how == ending::signalled)
        return {verdict::crash, "killed by " + signal_name(run.signal)};
    bool as_expected = run.status == s.status && run.out == s.out;
    // The mark only adds a note here: a wrong status or stdout is a fail even when the module
    // stayed loaded.
    if (!as_expected)
        return {verdict::fail, "expected " + outcome(s.status, s.out) + ", got " + outcome(run.status, run.out) +
                                   (said_still_loaded(run) ? " (the module stayed loaded after dlclose)" : "")};
    // The outcome is right, but the hook ran at exit, not at the unload the
    // scenario is about.
    if (said_still_loaded(run))
        return {verdict::skip, "the platform kept the module loaded after dlclose, so the hook ran at exit"};
    return {verdict::pass, ""};
}

}  // namespace cancelexit
