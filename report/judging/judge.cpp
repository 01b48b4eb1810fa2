#include "judge.h"

#include "escape.h"
#include "headline.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>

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

std::string left_out(const std::string &text, const kept &k) {
    return "[... " + std::to_string(k.bytes - text.size()) + " bytes left out ...]";
}

std::string marked(const std::string &text, const kept &k) {
    if (!truncated(text, k))
        return text;
    return text.substr(0, k.at) + "\n" + left_out(text, k) + "\n" + text.substr(k.at);
}

std::string preview(const std::string &text, const kept &k, size_t most) {
    std::string shown = marked(text, k);
    if (shown.size() <= most && !truncated(text, k))
        return quoted(shown);
    return quoted(shown.substr(0, most)) + "... (" + std::to_string(k.bytes) + " bytes in all)";
}

namespace {

bool said(const child_result &run, std::string_view line) { return run.err.find(line) != std::string::npos; }

// What ssh exits with when the connection fails (or cannot be made).
constexpr int ssh_failed = 255;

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
    if (said(run, CANCELEXIT_CANNOT_SEE_BLOCKED))
        return "the platform shows neither the worker's system call nor its state, so the blocked read was not tested";
    return "";
}

}  // namespace

std::string outcome(int status, std::string_view out) {
    return "status " + std::to_string(status) + ", stdout " + quoted(out);
}

namespace {
judgement judge_outcome(const scenario &s, const child_result &run);
}

namespace {

// Takes the `at` bytes of `length` out of stderr.
void erase_from_stderr(child_result &run, size_t at, size_t length) {
    run.err.erase(at, length);
    run.err_kept.bytes -= length;
    if (at < run.err_kept.at)
        run.err_kept.at -= std::min(run.err_kept.at - at, length);
}

}  // namespace

void take_remote_signal(child_result &run) {
    constexpr std::string_view mark = CANCELEXIT_REMOTE_SIGNALLED;
    size_t at = run.err.rfind(mark);
    if (run.how != ending::exited || run.status != ssh_failed || at == std::string::npos || run.marks.remote.empty())
        return;
    const char *number = run.err.c_str() + at + mark.size();
    char *after = nullptr;
    long signal = std::strtol(number, &after, 10);
    const std::string rest = " " + run.marks.remote + "\n";
    size_t end = static_cast<size_t>(after - run.err.c_str());
    if (after == number || signal <= 0 || signal >= NSIG || run.err.compare(end, std::string::npos, rest) != 0)
        return;
    run.how = ending::signalled;
    run.signal = static_cast<int>(signal);
    erase_from_stderr(run, at, run.err.size() - at);
}

start_marks take_start_mark(child_result &run) {
    start_marks seen;
    const std::string mark = CANCELEXIT_STARTED + run.marks.run;
    for (size_t from = 0, at; !run.marks.run.empty() && (at = run.err.find(mark, from)) != std::string::npos;) {
        size_t after = at + mark.size(), end = run.err.find('\n', after);
        if (end == std::string::npos || (run.err[after] != ' ' && run.err[after] != '\n')) {
            from = after;  // another run's mark that begins with this one's, or a cut line
            continue;
        }
        std::string named = after == end ? "" : run.err.substr(after + 1, end - after - 1);
        seen.scenarios.push_back(std::move(named));
        erase_from_stderr(run, at, end + 1 - at);
        from = at;
    }
    return seen;
}

namespace {

// A host that never reached main: 126 and 127 are how a shell, env or the
// loader say a program could not be executed at all, 125 how a wrapper
// says it failed itself (env, timeout, a container runtime): the probe's
// error. Any other end before main is the platform's own: a loader,
// emulator or checker that crashed or gave up before the program ran.
judgement never_started(const child_result &run) {
    bool exited = run.how == ending::exited;
    if (exited && run.status == 127)
        return {verdict::error, "the host could not be executed (status 127: a program of its command, or a library "
                                "it needs, was not found)"};
    if (exited && run.status == 126)
        return {verdict::error, "the host could not be executed (status 126: a program of its command could not be run)"};
    if (exited && run.status == 125)
        return {verdict::error, "the host's wrapper failed before the host's main (status 125)"};
    if (!exited)
        return {verdict::crash, "killed by " + signal_name(run.signal) + " before main"};
    return {verdict::fail, "status " + std::to_string(run.status) +
                               " before main (the host's start mark was not on stderr; a wrapper that runs it "
                               "elsewhere must pass " CANCELEXIT_START_MARK " on)"};
}

}  // namespace

judgement judge(const scenario &s, const child_result &run, const start_marks &started, bool remote) {
    if (run.how == ending::timed_out)
        return {verdict::hang, "no end within the time limit"};
    if (remote && run.how == ending::exited && run.status == ssh_failed)
        return {verdict::error, "the connection to the remote host failed (ssh's status 255)"};
    const std::string not_started = "the program did not start the probe's host for " + std::string(s.name);
    if (started.reached_main() && !started.named(s.name))
        return {verdict::error, not_started + ": it started it for " +
                                    (started.scenarios[0].empty() ? std::string("no scenario (a host older than the report)")
                                                                  : quoted(started.scenarios[0]))};
    judgement j = judge_outcome(s, run);
    if (!started.reached_main() && (j.what == verdict::pass || j.what == verdict::skip))
        return {verdict::error, not_started + " (its start mark was not on stderr: a wrapper that did not run it, or "
                                "another program; a wrapper that runs it elsewhere must pass " CANCELEXIT_START_MARK " on)"};
    if (!started.reached_main())
        return never_started(run);
    return j;
}

namespace {

judgement judge_outcome(const scenario &s, const child_result &run) {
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
    // A runtime that reports an error of its own ends the process with its
    // own status, which may be the scenario's: AddressSanitizer's is 1 unless
    // told otherwise. The hosts tell each runtime another, but the
    // environment may tell it 1 again, and a recovered report changes no
    // status at all.
    if (!sanitizer_report(run.err).empty())
        return {verdict::fail, "expected " + outcome(s.status, s.out) +
                                   " and got them, but with a sanitizer's report of its own on stderr"};
    if (!why_untested.empty())
        return {verdict::skip, why_untested};
    return {verdict::pass, ""};
}

}  // namespace

}  // namespace cancelexit
