// AddressSanitizer without the project: a thread blocked in read into a
// buffer of BUFFER bytes is cancelled and joined. Built with
// -DWORKER_IN_LIBRARY, the worker is asan_cancel_read_lib.c's, in a shared
// library. Built with -DWORKER_KEEPS_THEM, the worker keeps its pipe's
// descriptors and its buffer in its own frame and makes the pipe itself,
// as the module's worker does.
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>
#ifdef WORKER_IN_LIBRARY
void *blocked_reader(void *fds);
#elif defined(WORKER_KEEPS_THEM)
static void *blocked_reader(void *arg) {
    int fds[2];
    char buffer[BUFFER];
    if (pipe(fds) != 0)
        return arg;
    return (void *)read(fds[0], buffer, sizeof buffer);
}
#else
static void *blocked_reader(void *fds) {
    char buffer[BUFFER];
    return (void *)read(((int *)fds)[0], buffer, sizeof buffer);
}
#endif
int main(void) {
    int fds[2];
    pthread_t t;
    if (pipe(fds) != 0 || pthread_create(&t, 0, blocked_reader, fds) != 0)
        return 2;
    usleep(10000);
    pthread_cancel(t);
    pthread_join(t, 0);
    puts("joined");
    return 0;
}
