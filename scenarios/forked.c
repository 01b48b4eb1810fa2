/* forked: calls m, forks; the child returns from main. */
#include "host_services.h"
#include "scenarios.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

/* The child has a copy of the handle but not the worker. The fork waits
 * until the worker has settled in read: forking while a thread is still
 * being set up is another question (seen to hang a sanitizer's child now
 * and then), not this scenario's. The parent ends with the child's end,
 * skipping its own hook. */
int run_forked(void) {
    pid_t parent = getpid(), child;
    int status;
    m();
    wait_until_blocked(1);
    fflush(NULL);
    child = fork();
    if (child < 0)
        host_failure("fork", strerror(errno));
    if (child == 0) {
        /* Ends with the host even when the host is killed and cannot wait. */
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(CANCELEXIT_HOST_FAILED);
        return 42;
    }
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            host_failure("waitpid", strerror(errno));
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
    }
    _exit(WEXITSTATUS(status));
}
