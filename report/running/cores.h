// How many cores' worth of runs the report keeps going: what it may use of
// the machine, times what fills the time between runs.
#pragma once

#include <string>

namespace cancelexit {

// The cores this process may keep busy: the CPUs of its affinity mask, or
// fewer where its cgroup's CPU quota (cpu.max, or cpu.cfs_quota_us under
// cgroup v1) allows less, at any level of the cgroup's hierarchy; at least
// a hundredth of one.
double usable_cores();

// Runs keep their cores idle a while as they start and end (the host's
// exec and loading, its exit and the reaping): with twice as many runs as
// cores the cores stay busy, and more runs than that gain nothing
// (measured: make bench).
inline constexpr double runs_per_core = 2;

// The default budget of runs at once, in cores' worth: usable_cores() times
// runs_per_core. `cancelexit --cores` prints usable_cores(), for scripts.
double default_jobs();

// "5", "1.5", "0.33": at most two decimals.
std::string cores_as_text(double cores);

}  // namespace cancelexit
