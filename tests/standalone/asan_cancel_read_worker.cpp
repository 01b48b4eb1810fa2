// The worker of tests/standalone/asan_cancel_read.c (-DWORKER_IN_LIBRARY)
// shaped as the module's is: C++, its descriptors and a buffer of BUFFER
// bytes in its own frame, the pipe made there, and a call that never
// returns after the read.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
namespace {
[[noreturn]] void worker_failure(const char *line) {
    puts(line);
    fflush(stdout);
    exit(1);
}
}  // namespace
extern "C" void *blocked_reader(void *) {
    int fds[2];
    char buf[BUFFER];
    if (pipe(fds) != 0)
        worker_failure("pipe failed");
    ssize_t r = read(fds[0], buf, sizeof buf);
    (void)r;
    worker_failure("read returned");
}
