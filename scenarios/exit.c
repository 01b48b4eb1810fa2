/* exit: calls m; calls exit(3). */
#include "host_services.h"

#include <stdlib.h>

int run_exit(void) {
    m();
    wait_until_blocked(1);
    exit(3);
}
