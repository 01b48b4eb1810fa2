/* exit-thread: calls m; a second thread calls exit while main waits. */
#include "host_services.h"

#include <stdlib.h>

static void *exit_thread_ender(void *unused) {
    (void)unused;
    exit(3);
}

int run_exit_thread(void) {
    m();
    wait_until_blocked(1);
    pthread_join(start_thread(exit_thread_ender), NULL);
    return 42;
}
