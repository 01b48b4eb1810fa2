// The report's work is done two processes below the one that was started,
// so that nothing its runs started outlives it, even when it is killed
// outright (SIGKILL cannot be caught, and the kernel gives a dead process's
// children to its nearest reaper above, not to anything it started), and
// so that no run has the user's terminal:
//
//   cancelexit (started)  in the user's session and job: passes stop signals
//    |                    and job control down, ends as the report ended
//    `- keeper            a session of its own, without a terminal; the
//        |                reaper of all below
//        `- report        in the keeper's session, never its leader, so that
//                         it never gets a terminal; each of its runs in a
//                         process group of its own there
//
// Each of the two above waits for the process below it, passes SIGINT,
// SIGTERM and SIGHUP on, continues it when something stopped it while the
// process above is not stopped itself (a host that ran `kill -STOP $PPID`),
// and once it has ended kills and reaps all that is left below, then ends
// as it ended. A job-control stop of the started process (^Z) stops the
// report too, and its continuing continues it. The keeper also watches the
// started process: were that one killed, or its whole process group, it
// kills the report and everything below. The report watches the started
// process too, for a keeper that cannot act (killed at the same time,
// stopped, traced): once it has ended, the report ends at once, with the
// hosts' namespace and the keeper, and writes nothing more.
// None of this costs a run anything.
#pragma once

namespace cancelexit {

// Returns in the report, the grandchild of the calling process; the calling
// process and the keeper never return. Call once, before any thread is
// started. Throws spawn_error with the message to show when a process
// cannot be made (in the process that could not make it).
void run_below_keepers();

// In the report, once it may start threads: its own watch of the started
// process (see above).
void watch_the_started_process();

}  // namespace cancelexit
