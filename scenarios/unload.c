/* unload: as dlopen, then dlclose: the process ends inside the unload. */
#include "host_services.h"

#include <dlfcn.h>

int run_unload(void) {
    void *module = open_module();
    call_m_of(module);
    wait_until_blocked(1);
    dlclose(module);
    module_stayed_loaded();
    return 42;
}
