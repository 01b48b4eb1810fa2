/* no-descriptor: no descriptor free for the pipe. */
#include "host_services.h"

int run_no_descriptor(void) {
    take_every_descriptor();
    m();
    wait_for_the_end();
}
