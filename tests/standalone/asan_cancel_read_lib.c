/*
 * Blocks its thread reading one byte from the caller's still-empty pipe.
 */
#include <unistd.h>
void *blocked_reader(void *fds) {
    char byte;
    return (void *)read(((int *)fds)[0], &byte, 1);
}
