/*
 * Turns the arguments of merge, known and repro into options and operands, then hands them to
 * merge_reports or reproduce, whose result is the exit status. Each command parses first, passes a
 * usage error to cannot_run_because, and answers --help before any work starts. merge and known
 * share one path, told apart by the command passed in.
 */
#include "cli/commands.h"

#include "formats/sink.h"
#include "merging/merge.h"
#include "repro/repro.h"

#include <cstdlib>
#include <iostream>

namespace cancelexit {
namespace {

// The operands are the reports. known writes what they found as a list
// of known findings.
command_line parse_merge(command c, const std::vector<std::string> &args) {
    // Null, so CANCELEXIT_TIMEOUT_FACTOR is not consulted here and a bad value in it cannot stop a
    // merge.
    command_line m = parse_command(c, args, nullptr);
    if (!m.o.help && m.operands.empty())
        throw usage_error(c == command::known
                              ? "known takes the JSON reports whose findings it lists (e.g. cancelexit known "
                                "build/matrix.json)"
                              : "merge takes the JSON reports to merge (e.g. cancelexit merge a.json b.json)");
    // parse_command fills these in as for a run, the native platform included when none is named;
    // a merge starts without them.
    m.o.platforms.clear();
    m.o.named_platforms.clear();
    m.o.chosen.clear();
    if (c == command::known)
        m.o.output = format::known;
    return m;
}

}  // namespace

int merge_command(const std::vector<std::string> &args, const std::atomic<int> &stopped, command c) {
    command_line m;
    try {
        m = parse_merge(c, args);
    } catch (const usage_error &e) {
        return cannot_run_because(e.what());
    }
    if (m.o.help) {
        write_help(std::cout, c);
        return standard_output_written();
    }
    return merge_reports(std::move(m.o), m.operands, stopped);
}

int repro_command(const std::vector<std::string> &args, const std::atomic<int> &stopped) {
    command_line r;
    try {
        r = parse_command(command::repro, args, std::getenv("CANCELEXIT_TIMEOUT_FACTOR"));
        // The count is tested first, so operands[2] exists when it is read; --help needs no
        // operands.
        if (!r.o.help && (r.operands.size() != 3 || r.operands[2].empty()))
            throw usage_error("repro takes PLATFORM SCENARIO DIR (e.g. cancelexit repro -p qemu='qemu-x86_64 "
                              "build/bin/cancelexit-host' qemu return build/repro)");
    } catch (const std::exception &e) {
        return cannot_run_because(e.what());
    }
    if (r.o.help) {
        write_help(std::cout, command::repro);
        return standard_output_written();
    }
    return reproduce(std::move(r.o), r.operands, stopped);
}

}  // namespace cancelexit
