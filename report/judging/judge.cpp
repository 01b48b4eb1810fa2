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
    case verdict::error: return "error";
    }
    return "?";
}

std::string hex_escaped(unsigned char byte) {
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02x", byte);
    return hex;
}

std::string escaped(std::string_view bytes, std::string_view backslashed, bool line_end_as_n) {
    std::string q;
    for (unsigned char c : bytes) {
        if (c == '\n' && line_end_as_n)
            q += "\\n";
        else if (backslashed.find(static_cast<char>(c)) != std::string_view::npos)
            q += {'\\', static_cast<char>(c)};
        else if (c < 0x20 || c == 0x7f)
            q += hex_escaped(c);
        else
            q += static_cast<char>(c);
    }
    return q;
}

std::string quoted(std::string_view bytes) { return "\"" + escaped(bytes) + "\""; }

std::string marked(const std::string &text, const kept &k) {
    if (!truncated(text, k))
        return text;
    return text.substr(0, k.at) + "\n[... " + std::to_string(k.bytes - text.size()) + " bytes left out ...]\n" +
           text.substr(k.at);
}

std::string preview(const std::string &text, const kept &k, size_t most) {
    if (text.size() <= most && !truncated(text, k))
        return quoted(text);
    return quoted(text.substr(0, most)) + "... (" + std::to_string(k.bytes) + " bytes in all)";
}

namespace {

bool said(const child_result &run, std::string_view line) { return run.err.find(line) != std::string::npos; }

bool probe_failed(const child_result &run) {
    return run.status == CANCELEXIT_HOST_FAILED || run.status == CANCELEXIT_HOST_USAGE;
}

// Why a run with the right outcome still did not test what its scenario
// names; empty when it did.
std::string untested(const child_result &run) {
    if (said(run, CANCELEXIT_STILL_LOADED))
        return "the platform kept the module loaded after dlclose, so the hook ran at exit";
    if (said(run, CANCELEXIT_NOT_BLOCKED))
        return "the worker was not seen blocked in read in time, so the blocked read was not tested";
    return "";
}

}  // namespace

std::string outcome(int status, std::string_view out) {
    return "status " + std::to_string(status) + ", stdout " + quoted(out);
}

judgement judge(const scenario &s, const child_result &run) {
    if (run.how == ending::timed_out)
        return {verdict::hang, "no end within the time limit"};
    if (run.how == ending::signalled)
        return {verdict::crash, "killed by " + signal_name(run.signal)};
    if (probe_failed(run))
        return {verdict::error, "the host could not run the scenario (status " + std::to_string(run.status) + ")"};
    std::string why_untested = untested(run);
    bool right_status = run.status == s.status, right_out = run.out == s.out && !truncated(run.out, run.out_kept);
    // What came out is the run's stdout, shown beside the reason, not in it.
    if (!right_status || !right_out)
        return {verdict::fail, "expected " + outcome(s.status, s.out) + ", got status " + std::to_string(run.status) +
                                   (right_out ? ", the same stdout" : " and another stdout") +
                                   (why_untested.empty() ? "" : " (" + why_untested + ")")};
    if (!why_untested.empty())
        return {verdict::skip, why_untested};
    return {verdict::pass, ""};
}

}  // namespace cancelexit
