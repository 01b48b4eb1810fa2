/* call-thread: calls m on a second thread, joins it, returns. */
#include "host_services.h"

#include <stddef.h>

static void *call_thread_caller(void *unused) {
    (void)unused;
    m();
    return NULL;
}

int run_call_thread(void) {
    pthread_join(start_thread(call_thread_caller), NULL);
    wait_until_blocked(1);
    return 42;
}
