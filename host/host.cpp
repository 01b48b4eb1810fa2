// cancelexit-host SCENARIO: loads the module and ends the process one way per
// scenario, each scenario's way being its code in scenarios/ID.c, which this
// host gives the services it calls (services.cpp, blocked_wait.cpp). Built
// twice from these files: cancelexit-host has the module among its needed libraries
// and runs the LINKED scenarios; cancelexit-host-dl loads it with dlopen and
// runs the LOADED ones. In cancelexit-host the module's hook gives the
// verdict at every normal end, so the host's own errors end with _exit,
// which skips the hook.

#include "by_hand.h"
#include "interposer.h"
#include "this_program.h"
#include "scenarios/host_services.h"
#include "scenarios/scenarios.h"

#include <link.h>
#include <sys/utsname.h>
#ifdef __GLIBC__
#include <gnu/libc-version.h>
#endif
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

using by_hand::append;
using by_hand::same;

// Each scenario's code (scenarios/ID.c), linked in for the scenarios of
// this host's kind.
#define CANCELEXIT_RUN_OF(id, name, host, status, out, does) int run_##id();
CANCELEXIT_SCENARIOS(CANCELEXIT_RUN_OF)
#undef CANCELEXIT_RUN_OF

namespace {

constexpr int usage_status = CANCELEXIT_HOST_USAGE;

#if CANCELEXIT_HOST_LINKED

// The module as the loader lists it, by its file name. Not by &m: built
// without PIE, that names the program's own stub for m on some machines
// (m68k), and on others a descriptor (hppa), not the module.
void find_the_module() {
    if (!cancelexit_module_is(CANCELEXIT_MODULE_FILE))
        host_failure(CANCELEXIT_MODULE_FILE, "the loader lists no library of that name");
}

#define LINKED_RUN(id) run_##id
#define LOADED_RUN(id) nullptr

// Run by hand, a LOADED scenario goes on in the sibling host, with the same
// arguments; the report starts that one itself, so that a wrapper such as
// valgrind applies to it.
[[noreturn]] void run_in_sibling(char **argv, const char *) {
    static char sibling[PATH_MAX + sizeof CANCELEXIT_LOADED_HOST_SUFFIX];
    snprintf(sibling, sizeof sibling, "%s%s", this_program(), CANCELEXIT_LOADED_HOST_SUFFIX);
    argv[0] = sibling;
    execv(sibling, argv);
    host_failure(sibling, strerror(errno));
}

#else

// Found as it is loaded, by call_m_of.
void find_the_module() {}

#define LINKED_RUN(id) nullptr
#define LOADED_RUN(id) run_##id

[[noreturn]] void run_in_sibling(char **, const char *name) {
    fprintf(stderr, "cancelexit-host-dl: scenario '%s' runs in cancelexit-host\n", name);
    _exit(usage_status);
}

#endif

struct scenario {
    const char *name;
    int (*run)();
};

#define CANCELEXIT_HOST_ENTRY(id, name, host, status, out, does) {name, host##_RUN(id)},
const scenario scenarios[] = {CANCELEXIT_SCENARIOS(CANCELEXIT_HOST_ENTRY)};

void print_names(FILE *to, const char *separator) {
    const char *before = "";
    for (const scenario &s : scenarios) {
        fprintf(to, "%s%s", before, s.name);
        before = separator;
    }
    fputc('\n', to);
}

[[noreturn]] void usage_error(const char *problem) {
    fprintf(stderr, "cancelexit-host: %s; known scenarios: ", problem);
    print_names(stderr, ", ");
    _exit(usage_status);
}

// What the host sees of its platform, for the report to say where it ran:
// the C library and the machine, as the program (under an emulator, the
// emulated machine) sees them.
#ifndef __GLIBC__
int names_musl(dl_phdr_info *info, size_t, void *found) {
    if (info->dlpi_name && (strstr(info->dlpi_name, "ld-musl") || strstr(info->dlpi_name, "libc.musl")))
        *static_cast<bool *>(found) = true;
    return 0;
}
#endif

[[noreturn]] void about() {
#ifdef __GLIBC__
    printf("c-library: glibc %s\n", gnu_get_libc_version());
#else
    bool musl = false;
    dl_iterate_phdr(names_musl, &musl);
    printf("c-library: %s\n", musl ? "musl" : "unknown");
#endif
    // The ABI too where the machine has more than one for a program: x32
    // runs on an x86_64 kernel, which names only its machine.
#if defined(__x86_64__) && defined(__ILP32__)
    const char *abi = " (x32)";
#else
    const char *abi = "";
#endif
    utsname machine;
    if (uname(&machine) == 0)
        printf("machine: %s%s\n", machine.machine, abi);
#ifdef __clang__
    printf("compiler: clang %s\n", __clang_version__);
#else
    printf("compiler: gcc %s\n", __VERSION__);
#endif
    fflush(stdout);
    _exit(0);
}

[[noreturn]] void help() {
    fputs("Usage: cancelexit-host [--ignore-cancel] SCENARIO\n"
          "       cancelexit-host --about\n"
          "Loads the cancelexit module and ends the process the scenario's way;\n"
          "--about names the C library and the machine as this program sees them.\n"
          "--ignore-cancel makes pthread_cancel answer 0 and cancel nothing, so that\n"
          "the hook's join waits for ever: a hang, to see what the report says of one.\n"
          "Scenarios:\n",
          stdout);
    print_names(stdout, "\n");
    fflush(stdout);
    _exit(0);
}

// The value of NAME in the environment, or null; by hand, as above.
const char *variable(char **environment, const char *name) {
    for (char **entry = environment; *entry; ++entry) {
        const char *e = *entry, *n = name;
        while (*n && *e == *n)
            ++e, ++n;
        if (!*n && *e == '=')
            return e + 1;
    }
    return nullptr;
}

// The start mark, with the run's mark the report gave and the scenario this
// host was asked for, its last word (see scenarios.h).
void write_start_mark(char **environment, int argc, char **argv) {
    const char *mark = variable(environment, CANCELEXIT_START_MARK);
    if (!mark)
        return;
    char line[512];
    char *end = append(line, CANCELEXIT_STARTED);
    const char *last = line + sizeof line - 1;
    const char *parts[] = {mark, " ", argc > 1 ? argv[argc - 1] : ""};
    for (const char *from : parts)
        for (; *from && end < last; ++from)
            *end++ = *from;
    *end++ = '\n';
    if (syscall(SYS_write, STDERR_FILENO, line, static_cast<size_t>(end - line)) < 0) {
        // Nobody reads it: nothing to tell.
    }
}

}  // namespace

int main(int argc, char **argv, char **environment) {
    write_start_mark(environment, argc, argv);
    char **given = argv;
    if (argc == 3 && same(argv[1], "--ignore-cancel")) {
        cancelexit_ignore_cancel();
        --argc;
        ++argv;
    }
    if (argc == 2 && (same(argv[1], "--help") || same(argv[1], "-h")))
        help();
    if (argc == 2 && same(argv[1], "--about"))
        about();
    if (argc != 2)
        usage_error(argc < 2 ? "missing scenario" : "takes exactly one scenario");
    for (const scenario &s : scenarios)
        if (same(argv[1], s.name)) {
            if (!s.run)
                run_in_sibling(given, s.name);
            find_the_module();
            return s.run();
        }
    char problem[256];
    snprintf(problem, sizeof problem, "unknown scenario '%s'", argv[1]);
    usage_error(problem);
}
