/* cancel-refused: cancellation refused. */
#include "host_services.h"

int run_cancel_refused(void) {
    m();
    refuse_cancellation();
    return 42;
}
