/*
 * Turns a judged run into indented detail lines, and a platform and scenario into the command that
 * repeats the run. The shell line is built on the argument list, so an empty list gives an empty
 * line.
 */
#include "formats/run_text.h"

#include "judging/judge.h"
#include "running/run.h"
#include "text/escape.h"
#include "text/words.h"

namespace cancelexit {

std::string details_of(const run_record &r) {
    // A skipped run shows just its reason, so its headline is not worked out.
    return details_of(r, r.judged.verdict == verdict::skip ? std::string() : headline(r));
}

std::string details_of(const run_record &r, const std::string &headline) {
    if (r.judged.verdict == verdict::skip)
        return "  " + escaped(r.judged.reason, "") + "\n";
    return "  expected: " + outcome(r.scenario->status, r.scenario->out) + "\n  reason:   " + escaped(headline, "") + "\n" +
           details_shown(r, true);
}

std::string directory_of(const platform &p) { return p.read_back ? p.directory : working_directory(); }

std::vector<std::string> reproduce_of(const platform &p, const scenario &s) {
    // An empty directory matters just for a platform read back: a live one takes this process's.
    if (!p.unavailable.empty() || p.command.empty() || (p.read_back && p.directory.empty()))
        return {};
    return command_for(p, s);
}

// Needs a non-null platform and at least one scenario, as front() of an empty list is undefined.
std::vector<std::string> reproduce_of(const finding &f) { return reproduce_of(*f.where, *f.scenarios.front()); }

std::string reproduce_line_of(const finding &f) { return reproduce_line_of(*f.where, *f.scenarios.front()); }

std::string reproduce_line_of(const platform &p, const scenario &s) {
    std::vector<std::string> argv = reproduce_of(p, s);
    if (argv.empty())
        return "";
    std::string line = shell_line(directory_of(p), argv);
    if (p.kind != "kernel")
        return line;
    if (p.booted_by.empty())
        return "in the guest: " + line + " (scripts/boot-kernel boots it)";
    // Copied, so that the platform's own boot command does not gain this scenario's -s.
    std::vector<std::string> boot = p.booted_by;
    boot.insert(boot.end(), {"-s", std::string(s.name)});
    return "in the guest: " + line + "; from this machine, booting the guest: " + shell_joined(boot);
}

}  // namespace cancelexit
