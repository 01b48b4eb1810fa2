// The report's work is done two processes below the one that was started,
// so that nothing its runs started outlives it, even when it is killed
// outright (SIGKILL cannot be caught, and the kernel gives a dead process's
// children to its nearest reaper above, not to anything it started):
//
//   cancelexit (started)      passes stop signals down, ends as the report ended
//   `- keeper                 in a process group of its own, the reaper of all below
//      `- report              the runs' parent, in the started one's process group
//
// Each of the two above does the same: it waits for the process below it,
// passes SIGINT, SIGTERM and SIGHUP on, continues it when something stopped
// it while the process above is not stopped itself (a host that ran `kill
// -STOP $PPID`), and once it has ended kills and reaps all that is left
// below, then ends as it ended. The keeper also watches the started process:
// were that one killed, or the whole process group, it kills the report and
// everything below. None of this costs a run anything.
#pragma once

namespace cancelexit {

// Returns in the report, the grandchild of the calling process; the calling
// process and the keeper never return. Call once, before any thread is
// started. Throws std::system_error when a process cannot be made (in the
// process that could not make it).
void run_below_keepers();

}  // namespace cancelexit
