/* Every scenario once: the host runs them, the report and the tests judge
 * them. The outcome is what a correct platform gives; it is the same on
 * every platform. Plain C preprocessor, so that hosts built against any C
 * library can include it.
 *
 * X(id, name, host, status, stdout, what the host does: its description)
 *
 * id names the scenario's code, scenarios/ID.c, and the function in it that
 * runs the scenario, run_ID: the probe's hosts and the reproducers are built
 * from that one file.
 *
 * Every scenario that ends normally after m, early-cancel aside, waits until
 * each worker is asleep in read before it ends the process, so that the
 * cancellation meets a blocked reader.
 *
 * host is LINKED for cancelexit-host, which has the module among its needed
 * libraries, or LOADED for cancelexit-host-dl, the same host built without
 * it: were the module already loaded, dlopen would hand it back and dlclose
 * could never unload it.
 */
#ifndef CANCELEXIT_SCENARIOS_H
#define CANCELEXIT_SCENARIOS_H

#define CANCELEXIT_SCENARIOS(X)                                                                          \
    X(return, "return", LINKED, 0, "", "module linked as a needed library; calls m; returns 42 from main") \
    X(exit, "exit", LINKED, 0, "", "calls m; calls exit(3)")                                              \
    X(exit_thread, "exit-thread", LINKED, 0, "", "calls m; a second thread calls exit while main waits")  \
    X(call_thread, "call-thread", LINKED, 0, "", "calls m on a second thread, joins it, returns")         \
    X(twice, "twice", LINKED, 0, "", "calls m twice; returns")                                            \
    X(dlopen, "dlopen", LOADED, 0, "", "loads the module with dlopen, calls m through dlsym, returns")    \
    X(unload, "unload", LOADED, 0, "", "as dlopen, then dlclose: the process ends inside the unload")     \
    X(host_output, "host-output", LINKED, 0, "", "fully buffered stdout: writes a line, calls m, returns")  \
    X(early_cancel, "early-cancel", LINKED, 0, "", "calls m; the cancellation is pending before the read")  \
    X(never_called, "never-called", LINKED, 1, "cancel failed\n", "module loaded; m never called")        \
    X(forked, "forked", LINKED, 1, "cancel failed\n", "calls m, forks; the child returns from main")       \
    X(no_thread, "no-thread", LINKED, 1, "create failed\n", "thread creation refused")                    \
    X(no_descriptor, "no-descriptor", LINKED, 1, "pipe failed\n", "no descriptor free for the pipe")      \
    X(interrupted, "interrupted", LINKED, 1, "read returned\n", "a signal interrupts the blocked read")    \
    X(cancel_refused, "cancel-refused", LINKED, 1, "cancel failed\n", "cancellation refused")             \
    X(join_refused, "join-refused", LINKED, 1, "join failed\n", "join refused")

/* Appended to the host's file name for the LOADED scenarios. */
#define CANCELEXIT_LOADED_HOST_SUFFIX "-dl"

/* The host's line on standard error when dlclose left the module loaded:
 * the hook then runs at exit, so the run cannot judge the unload. */
#define CANCELEXIT_STILL_LOADED "cancelexit-host: the module stayed loaded after dlclose; its hook runs at exit"

/* How long a host waits, at most, for its workers to be seen asleep in
 * read before it ends the process anyway. */
#define CANCELEXIT_BLOCKED_WAIT_SECONDS 5
#define CANCELEXIT_TEXT(x) CANCELEXIT_TEXT_(x)
#define CANCELEXIT_TEXT_(x) #x
/* The host's line on standard error when no worker was seen asleep in read
 * in time: the process then ends anyway, and the run has not tested the
 * blocked read. */
#define CANCELEXIT_NOT_BLOCKED                                                                      \
    "cancelexit-host: the worker was not seen blocked in read within " CANCELEXIT_TEXT( \
        CANCELEXIT_BLOCKED_WAIT_SECONDS) " s; ending anyway"

/* The host's line on standard error when the platform shows nothing of the
 * worker's thread that could tell whether it sleeps in read (neither its
 * system call nor its state in /proc): the process then ends at
 * once, and the run has not tested the blocked read. */
#define CANCELEXIT_CANNOT_SEE_BLOCKED \
    "cancelexit-host: the platform shows neither the worker's system call nor its state; ending without the wait"

/* Asked for by the report through the environment variable
 * CANCELEXIT_START_MARK, whose value is the run's own mark, the host's first
 * line on standard error, written first thing in main: CANCELEXIT_STARTED,
 * the mark, a space, the scenario it was asked to run (its last word) and a
 * line end. It is the run's evidence that the probe's host ran the scenario:
 * a run without it never reached main (the loader or a wrapper failed, or
 * the command ran another program), and one that names another scenario did
 * not run this one; neither is ever a pass. The report takes the line out
 * before it shows or judges the output; the same words with another mark (a
 * library's constructor that printed them, say) are the host's own output. */
#define CANCELEXIT_START_MARK "CANCELEXIT_START_MARK"
#define CANCELEXIT_STARTED "cancelexit-host: main reached "

/* cancelexit-remote's last line on standard error when the host was killed
 * by a signal: CANCELEXIT_REMOTE_SIGNALLED, the signal's number, a space and
 * the mark the report gave it with --signal-mark (which the host never
 * sees), then a line end. Over ssh the signal itself arrives only as ssh's
 * status 255, which is also a failed connection's. The report takes the line
 * out and judges the run as killed. */
#define CANCELEXIT_REMOTE_SIGNALLED "cancelexit-remote: the host was killed by signal "

/* The status a sanitizer runtime linked into the host ends the process with
 * when it reports an error of its own: the host gives it to each runtime as
 * its exitcode, as platforms.toml gives valgrind's tools --error-exitcode=99.
 * It is none of the scenarios' statuses: AddressSanitizer's and
 * UndefinedBehaviorSanitizer's own, 1, is the one the failure scenarios
 * expect. */
#define CANCELEXIT_CHECKER_STATUS 99

/* The host's status when it could not set its scenario up. */
#define CANCELEXIT_HOST_FAILED 125

/* The host's status when it was called wrongly. */
#define CANCELEXIT_HOST_USAGE 2

#endif
