/* no-thread: thread creation refused. */
#include "host_services.h"

int run_no_thread(void) {
    refuse_thread_creation();
    m();
    return 42;
}
