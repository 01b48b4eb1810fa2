// Runs one command as a child in a process group of its own and collects
// what it did, within a time limit, leaving nothing it started behind.
#pragma once

#include "model/run.h"
#include "running/snapshot.h"

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace cancelexit {

// Where the child's standard output goes: a pipe, or a pseudo-terminal (the
// C library then buffers it by line, as on a user's terminal).
enum class output_to { pipe, terminal };

// A run's marks (see run_marks), drawn anew.
run_marks new_run_marks();

// The command could not be started at all. own_limit: because of this
// process's own limits (threads, descriptors, memory), not the command.
struct spawn_error : std::runtime_error {
    bool own_limit;
    spawn_error(const std::string &what, bool own_limit = false) : std::runtime_error(what), own_limit(own_limit) {}
};

// Started without a shell (the first word is looked up in PATH), in a
// process group of its own, standard input /dev/null. When the
// child ends or the time is up, its whole process group is killed, and so is
// every descendant that left the group, so that nothing it started is left
// running; the run is over at the child's own end. At most `capture` bytes of
// each output stream are kept. When the time is up, where every thread of
// the run was is noted first, with gdb's backtraces too when `backtrace` is
// set. `marks`: the run's, made by new_run_marks, when its command carries
// them too, and the child is then asked for its start mark (see
// scenarios.h); new ones, and no start mark, when null.
// `as`: a host (any program of a platform's command) runs in the hosts'
// namespaces where there are some (see sandbox.h), and as root without the
// capabilities that reach other processes; a tool of the report's own (gdb
// attaching to a run's processes) runs beside the report.
enum class started_as { host, tool };
child_result run_child(const std::vector<std::string> &argv, std::chrono::milliseconds timeout,
                       output_to out = output_to::pipe, size_t capture = default_capture, bool backtrace = false,
                       const run_marks *marks = nullptr, started_as as = started_as::tool);

// Makes this process the reaper of its children's orphans, so that
// run_child can find the descendants that left a run's group. Call once,
// before any run.
void adopt_orphans();

// Kills every process this one started that is still there, and reaps it,
// within `at_most` whatever they do; how many were left.
size_t kill_every_descendant(std::chrono::milliseconds at_most = std::chrono::milliseconds(500));

// Reaps the orphans that have ended, so that a run that keeps making them
// does not fill the process table, and kills those of runs that have ended,
// with all they started.
void collect_orphans();

// The report works with as many descriptors as it may; its children get
// the limit it was started with, so that none of its own needs is passed
// on to the platform. Call once, before any run.
void give_hosts_the_first_descriptor_limit();

// Keeps two low descriptors for each of `threads` threads that start runs,
// so that their children start with less to copy (see spawn.cpp). Call
// before they start.
void keep_low_descriptors_for(unsigned threads);

// From now on no child is started, and every running one is killed with its
// group. Safe to call from a signal handler.
void stop_every_run();
bool stopped();


}  // namespace cancelexit
