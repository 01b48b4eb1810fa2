// ThreadSanitizer without the project: a thread that ended and was never
// joined, then _exit(STATUS). TSan reports the thread leak at the _exit and
// gives its own exit status only in place of 0: any other status is the
// program's, so its report cannot be told by the status alone.
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>
static void *nothing(void *arg) { return arg; }
int main(int argc, char **argv) {
    pthread_t t;
    if (argc != 2 || pthread_create(&t, 0, nothing, 0) != 0)
        return 2;
    usleep(100000);
    _exit(atoi(argv[1]));
}
