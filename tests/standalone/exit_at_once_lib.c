// A library whose termination function ends the process at once, as the
// module's hook does: linked into tests/standalone/lsan_exit_no_descriptor.c,
// it shows whether a sanitizer's leak check at exit runs before the loader's
// termination functions or after them.
#include <unistd.h>
__attribute__((destructor)) static void end_at_once(void) { _exit(1); }
