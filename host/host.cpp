// cancelexit-host SCENARIO: loads the module and ends the process one way per
// scenario. Built twice from this file: cancelexit-host has the module among
// its needed libraries and runs the LINKED scenarios; cancelexit-host-dl
// loads it with dlopen and runs the LOADED ones. In cancelexit-host the
// module's hook gives the verdict at every normal end, so the host's own
// errors end with _exit, which skips the hook.

#include "scenarios.h"
#if CANCELEXIT_HOST_LINKED
#include "refuse.h"
#endif

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int usage_status = 2;
constexpr int host_failed = CANCELEXIT_HOST_FAILED;

[[noreturn]] void host_failure(const char *what, const char *why) {
    fprintf(stderr, "cancelexit-host: %s: %s\n", what, why);
    _exit(host_failed);
}

// This program's own path (under an emulator or valgrind too, which present
// the host's path here).
void this_program(char (&path)[PATH_MAX]) {
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n < 0)
        host_failure("/proc/self/exe", strerror(errno));
    path[n] = '\0';
}

#if CANCELEXIT_HOST_LINKED

extern "C" void m();

// The worker ends the process in these scenarios; main must not end it first.
[[noreturn]] void wait_for_the_end() {
    for (;;)
        pause();
}

pthread_t start_thread(void *(*start)(void *)) {
    pthread_t t;
    int r = pthread_create(&t, nullptr, start, nullptr);
    if (r != 0)
        host_failure("pthread_create", strerror(r));
    return t;
}

int run_return() {
    m();
    return 42;
}

int run_exit() {
    m();
    exit(3);
}

int run_exit_thread() {
    m();
    pthread_join(start_thread([](void *) -> void * { exit(3); }), nullptr);
    return 42;
}

int run_call_thread() {
    pthread_join(start_thread([](void *) -> void * {
                     m();
                     return nullptr;
                 }),
                 nullptr);
    return 42;
}

int run_twice() {
    m();
    m();
    return 42;
}

int run_host_output() {
    fputs("host output\n", stdout);
    m();
    return 42;
}

int run_never_called() { return 42; }

int run_no_thread() {
    cancelexit_refuse(CANCELEXIT_CREATE);
    m();
    return 42;
}

void take_every_descriptor() {
    // A small limit keeps the filling quick; the exhaustion itself is real.
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur > 64) {
        limit.rlim_cur = 64;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    while (dup(STDERR_FILENO) >= 0) {
    }
    if (errno != EMFILE)
        host_failure("dup", strerror(errno));
}

int run_no_descriptor() {
    take_every_descriptor();
    m();
    wait_for_the_end();
}

// The signal must find the worker blocked in read. The host cannot see that
// moment, so it keeps signalling: a signal that comes early does no harm, and
// the first one after the worker has blocked interrupts the read. The pause
// between signals starts short, for a quick verdict, and grows, so that a slow
// emulator is not flooded.
int run_interrupted() {
    struct sigaction action = {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART
    if (sigaction(SIGUSR1, &action, nullptr) != 0)
        host_failure("sigaction", strerror(errno));
    cancelexit_note_threads();
    m();
    pthread_t worker = cancelexit_last_thread();
    long pause_ns = 50 * 1000;
    for (;;) {
        pthread_kill(worker, SIGUSR1);
        const timespec between = {0, pause_ns};
        nanosleep(&between, nullptr);
        if (pause_ns < 5 * 1000 * 1000)
            pause_ns *= 2;
    }
}

int run_cancel_refused() {
    m();
    cancelexit_refuse(CANCELEXIT_CANCEL);
    return 42;
}

int run_join_refused() {
    m();
    cancelexit_refuse(CANCELEXIT_JOIN);
    return 42;
}

#define LINKED_RUN(id) run_##id
#define LOADED_RUN(id) nullptr

// Run by hand, a LOADED scenario goes on in the sibling host; the report
// starts that one itself, so that a wrapper such as valgrind applies to it.
[[noreturn]] void run_in_sibling(const char *name) {
    char path[PATH_MAX];
    this_program(path);
    char sibling[PATH_MAX + sizeof CANCELEXIT_LOADED_HOST_SUFFIX];
    snprintf(sibling, sizeof sibling, "%s%s", path, CANCELEXIT_LOADED_HOST_SUFFIX);
    char *argv[] = {sibling, const_cast<char *>(name), nullptr};
    execv(sibling, argv);
    host_failure(sibling, strerror(errno));
}

#else

// Named by its full path, from this program's own: a sanitizer's dlopen
// interceptor would otherwise search the sanitizer's run path, not ours.
void *open_module() {
    char path[PATH_MAX];
    this_program(path);
    *strrchr(path, '/') = '\0';  // the link's target is always an absolute path
    char module_path[PATH_MAX + 32];
    snprintf(module_path, sizeof module_path, "%s/../lib/libcancelexit.so", path);
    void *module = dlopen(module_path, RTLD_NOW | RTLD_LOCAL);
    if (!module)
        host_failure("dlopen", dlerror());
    return module;
}

void call_m_of(void *module) {
    void *entry = dlsym(module, "m");
    if (!entry)
        host_failure("dlsym", dlerror());
    reinterpret_cast<void (*)()>(entry)();
}

int run_dlopen() {
    call_m_of(open_module());
    return 42;
}

int run_unload() {
    void *module = open_module();
    call_m_of(module);
    dlclose(module);
    fprintf(stderr, "%s\n", CANCELEXIT_STILL_LOADED);
    return 42;
}

#define LINKED_RUN(id) nullptr
#define LOADED_RUN(id) run_##id

[[noreturn]] void run_in_sibling(const char *name) {
    fprintf(stderr, "cancelexit-host-dl: scenario '%s' runs in cancelexit-host\n", name);
    _exit(usage_status);
}

#endif

struct scenario {
    const char *name;
    int (*run)();
};

#define CANCELEXIT_HOST_ENTRY(id, name, host, status, out, what) {name, host##_RUN(id)},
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

[[noreturn]] void help() {
    fputs("Usage: cancelexit-host SCENARIO\n"
          "Loads the cancelexit module and ends the process the scenario's way.\n"
          "Scenarios:\n",
          stdout);
    print_names(stdout, "\n");
    fflush(stdout);
    _exit(0);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0))
        help();
    if (argc != 2)
        usage_error(argc < 2 ? "missing scenario" : "takes exactly one scenario");
    for (const scenario &s : scenarios)
        if (strcmp(argv[1], s.name) == 0) {
            if (!s.run)
                run_in_sibling(s.name);
            return s.run();
        }
    char problem[256];
    snprintf(problem, sizeof problem, "unknown scenario '%s'", argv[1]);
    usage_error(problem);
}
