/* join-refused: join refused. */
#include "host_services.h"

int run_join_refused(void) {
    m();
    refuse_join();
    return 42;
}
