/* interrupted: a signal interrupts the blocked read. */
#include "host_services.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

static void interrupted_by(int signal) { (void)signal; }

/* The signal must find the worker asleep in read, so it is sent once that
 * is seen. It is sent once: another one arriving while the worker writes
 * its line would interrupt that write on a terminal. Only if the worker was
 * not seen blocked in time does the host go on signalling, now and then. */
int run_interrupted(void) {
    struct sigaction action;
    sigset_t usr1;
    memset(&action, 0, sizeof action);
    action.sa_handler = interrupted_by;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; /* no SA_RESTART */
    if (sigaction(SIGUSR1, &action, NULL) != 0)
        host_failure("sigaction", strerror(errno));
    /* Blocked in the mask this process was started with, it would never
     * arrive; the worker inherits the mask from here. */
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_UNBLOCK, &usr1, NULL);
    note_threads();
    m();
    wait_until_blocked(1);
    for (;;) {
        signal_the_worker(SIGUSR1);
        sleep(1);
    }
}
