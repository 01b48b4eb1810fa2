// Each sanitizer runtime's own default options, which it reads as it starts,
// before its environment's (ASAN_OPTIONS and the like, which still override
// them): it ends the process with CANCELEXIT_CHECKER_STATUS when it reports
// an error of its own. With AddressSanitizer's default, 1, LeakSanitizer's
// fatal error at the worker's exit in no-descriptor gave the very status
// the scenario expects, and was read as its pass. Without a runtime linked
// in, nothing calls these.

#include "scenarios.h"

#define OPTIONS "exitcode=" CANCELEXIT_TEXT(CANCELEXIT_CHECKER_STATUS)
#define DEFAULT_OPTIONS(runtime) \
    extern "C" __attribute__((visibility("default"))) const char *__##runtime##_default_options() { return OPTIONS; }

DEFAULT_OPTIONS(asan)
DEFAULT_OPTIONS(lsan)
DEFAULT_OPTIONS(tsan)
DEFAULT_OPTIONS(msan)
DEFAULT_OPTIONS(ubsan)
DEFAULT_OPTIONS(hwasan)
