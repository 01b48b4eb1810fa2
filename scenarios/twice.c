/* twice: calls m twice; returns. */
#include "host_services.h"

int run_twice(void) {
    m();
    m();
    wait_until_blocked(2);
    return 42;
}
