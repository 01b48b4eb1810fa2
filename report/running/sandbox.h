// Where the hosts run: below the report, but out of its reach and of its
// processes' reach.
//
// A host is the platform's program, and may do anything its user may: were
// it in the report's PID namespace and mount namespace, it could signal or
// stop the report, the keeper and the started process (and the user's shell
// above them), open the descriptors it finds under /proc/PID/fd (the report's
// pipes of every run, its spools, its output, the user's terminal) or the
// user's terminal under /dev/pts by its name. Each host is started instead
// in a PID namespace of the report's own, whose first process (the reaper
// here) does nothing but reap, in a mount namespace whose /proc is that
// namespace's and whose /dev/pts is a new instance: no process of the
// report, nor any other of the machine's, can be named there, signalled or
// found under /proc; their descriptors and memory are closed to the hosts
// in any case (see keep_out_of_reach). For a user other than root, the
// report first takes a user namespace of its own, mapping its own user and
// group to themselves, in which it may make the other two; its hosts run as
// the user they always ran as, without any capability. It maps no other
// user (none can be without privilege): other users' files, root's too,
// are nobody's (65534) there, and their set-user-ID programs do not change
// the user.
//
// When the reaper ends, the kernel kills every process left in the
// namespace, whatever session or group it made itself: it ends when the
// report ends, even killed outright (PR_SET_PDEATHSIG).
//
// Numbers: a host's process id there is not the one the report sees (nor
// its threads' ids); the report names a run's processes by its own.
//
// A machine that offers none of these namespaces (a container that refuses
// them, a kernel without them) runs the hosts beside the report, as before.
#pragma once

#include <sys/types.h>

namespace cancelexit {

// What a starting host needs to enter the hosts' namespaces.
struct sandbox_entry {
    int pid_namespace = -1, mount_namespace = -1;
    // The report's own PID namespace, where a thread that entered the hosts'
    // for a start may come back from (its user namespace owns both: as
    // root); -1 elsewhere.
    int own_pid_namespace = -1;
    const char *working_directory = nullptr;  // the report's, entered again there
};

// Makes the hosts' namespaces, once, while this process has one thread;
// false when the machine offers none (the hosts then run beside the report).
bool make_sandbox();

// The entry to them, or null when there are none.
const sandbox_entry *sandbox();

// The namespace's first process, as this process sees it; 0 when none.
pid_t sandbox_reaper();

// Closes this process, and every process forked from it from now on, to
// other processes of its user: its descriptors, its memory and ptrace (it
// is no longer dumpable). Its children are dumpable again once they exec.
void keep_out_of_reach();

// Drops, from a starting host that runs as root, the capabilities that
// reach other processes whatever their owner and state (ptrace and /proc,
// signals, namespaces and mounts, the kernel's tracing). Safe between
// clone and exec.
void drop_reaching_capabilities();

}  // namespace cancelexit
