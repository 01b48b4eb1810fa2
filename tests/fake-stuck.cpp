// A stand-in host that gets stuck, or crashes, in one known place, for
// testing what the report says of a hung or crashed run:
// fake-stuck read|join|pause|crash SCENARIO.
#include "scenarios.h"

#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (getenv(CANCELEXIT_START_MARK))
        (void)!write(STDERR_FILENO, CANCELEXIT_STARTED, sizeof CANCELEXIT_STARTED - 1);
    if (argc < 2)
        return 99;
    if (std::strcmp(argv[1], "read") == 0) {
        int fds[2];
        char byte;
        if (pipe(fds) == 0)
            (void)read(fds[0], &byte, 1);
    } else if (std::strcmp(argv[1], "join") == 0) {
        pthread_t t;
        pthread_create(&t, nullptr, [](void *) -> void * {
            for (;;)
                pause();
        }, nullptr);
        pthread_join(t, nullptr);
    } else if (std::strcmp(argv[1], "pause") == 0) {
        pause();
    } else if (std::strcmp(argv[1], "crash") == 0) {
        volatile int *nowhere = nullptr;
        *nowhere = 1;
    }
    return 99;
}
