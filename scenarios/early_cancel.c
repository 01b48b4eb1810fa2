/* early-cancel: calls m; the cancellation is pending before the read. */
#include "host_services.h"

int run_early_cancel(void) {
    hold_pipes();
    m();
    return 42;
}
