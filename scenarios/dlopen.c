/* dlopen: loads the module with dlopen, calls m through dlsym, returns. */
#include "host_services.h"

int run_dlopen(void) {
    call_m_of(open_module());
    wait_until_blocked(1);
    return 42;
}
