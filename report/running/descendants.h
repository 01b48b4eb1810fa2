// The report's children as a signal handler and the end of a run see them:
// every running child, to be killed at once, and the descendants that left
// a run's group, told apart by the run's mark and killed with all they
// started.
#pragma once

#include "model/run.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace cancelexit {

// Notes a started child as running until forget_running(its slot);
// `run` is the number in its run mark.
int note_running(pid_t pid, unsigned long run);
void forget_running(int slot);

// This process, as its children see it.
pid_t own_pid();

// The variable that carries a run's mark into its processes' environment.
inline constexpr std::string_view run_variable = "CANCELEXIT_RUN=";
std::string run_variable_of(const run_marks &marks);
// The run's number in "REPORT.RUN", when REPORT is this report's; 0 when not.
unsigned long number_of_run(std::string_view mark);

// Kills the orphans that `wanted` picks, with all they started, round after
// round (each killed may leave orphans in turn), until none is left, the
// report is stopped, or `until`; dead orphans are reaped whoever they were.
// How many were still there at the end.
size_t kill_orphans(const std::function<bool(pid_t)> &wanted, std::chrono::steady_clock::time_point until,
                    bool even_when_stopped);

// The processes of a run: the child and its descendants, and the orphans
// carrying the run's mark, or still in its group, with theirs.
std::vector<pid_t> processes_of(pid_t child, const std::string &mark);

}  // namespace cancelexit
