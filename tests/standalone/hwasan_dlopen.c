// HWASan without the project: a library loaded with dlopen writes one of its
// own globals. Linked at start (./hwasan-dlopen linked) the write passes; loaded
// later it fails with "tag-mismatch": the pointer carries the global's tag,
// the memory still has tag 00 (the runtime tags the globals of the libraries
// there when it starts, and no later one).
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
void write_it(void) __attribute__((weak));
int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "linked") == 0) {
        write_it();
        return 0;
    }
    void *lib = dlopen(argc > 1 ? argv[1] : "./hwasan-dlopen-lib.so", RTLD_NOW);
    if (!lib) return fprintf(stderr, "%s\n", dlerror()), 2;
    ((void (*)(void))dlsym(lib, "write_it"))();
    return 0;
}
