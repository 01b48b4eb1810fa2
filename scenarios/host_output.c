/* host-output: fully buffered stdout: writes a line, calls m, returns. */
#include "host_services.h"

#include <stdio.h>

/* Asked for explicitly: some C libraries choose full buffering for a pipe
 * only at the first write, and the scenario is about the hook's immediate
 * end discarding what is still buffered, not about that choice. */
int run_host_output(void) {
    static char buffer[BUFSIZ];
    setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    fputs("host output\n", stdout);
    m();
    wait_until_blocked(1);
    return 42;
}
