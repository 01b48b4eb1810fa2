/* return: module linked as a needed library; calls m; returns 42 from main. */
#include "host_services.h"

int run_return(void) {
    m();
    wait_until_blocked(1);
    return 42;
}
