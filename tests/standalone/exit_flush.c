// An immediate end without the project: a line written to a fully
// buffered standard output, then _exit, which flushes nothing. Bare, the
// line is lost; a runtime that flushes stdio as the process ends writes it.
#include <stdio.h>
#include <unistd.h>
int main(void) {
    static char buffer[BUFSIZ];
    setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    fputs("written\n", stdout);
    _exit(0);
}
