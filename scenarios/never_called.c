/* never-called: module loaded; m never called. */
#include "host_services.h"

int run_never_called(void) {
    return 42;
}
