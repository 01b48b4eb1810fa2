// LeakSanitizer without the project: a thread calls exit(1) once every
// descriptor of the process is taken. Bare, the status is 1; under LSan
// (clang or gcc, -fsanitize=leak) it is 23, "LeakSanitizer has encountered a
// fatal error": the leak check at exit cannot stop the threads it must
// scan (see tests/standalone-check for what strace shows it trying).
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>
static void *worker(void *arg) {
    (void)arg;
    exit(1);
}
int main(void) {
    while (open("/dev/null", O_RDONLY) >= 0) {
    }
    pthread_t t;
    if (pthread_create(&t, 0, worker, 0) != 0)
        return 2;
    pthread_join(t, 0);
    return 3;
}
