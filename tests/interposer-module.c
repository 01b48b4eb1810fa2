// A module for tests/interposer_test.cpp (dlopen'ed) and
// tests/interposer_linked_test.cpp (a needed library): a worker blocked in
// read on a pipe of its own, cancelled and joined, as the real module's hook
// does it; every one of these calls binds to the test program's interposer.
#include <pthread.h>
#include <unistd.h>

static int fds[2];

static void *reader(void *arg) {
    char byte;
    (void)arg;
    (void)read(fds[0], &byte, 1);
    return 0;
}

/* 0, or the error of the first call that failed (-1 for the pipe). */
__attribute__((visibility("default"))) int fake_module_run(void) {
    pthread_t worker;
    if (pipe(fds) != 0)
        return -1;
    int created = pthread_create(&worker, 0, reader, 0);
    if (created != 0)
        return created;
    sleep(0);
    int r = pthread_cancel(worker);
    return r != 0 ? r : pthread_join(worker, 0);
}
