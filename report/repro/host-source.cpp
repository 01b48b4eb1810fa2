/*
 * Builds the C text of a one-scenario host by joining fixed string pieces: the prelude, then the
 * interposer and the module loader where the scenario needs them, and last the scenario's own
 * main. The scenario's name picks the main from a table, and its host kind decides on the loader.
 * The order matters, because each main uses static functions and variables that the pieces before
 * it define. The pieces are plain strings to the compiler that builds the report, so a slip in
 * their C shows only when the generated program is compiled.
 */
#include "host-source.h"

#include <map>

namespace cancelexit {
namespace {

// Every host waits, as the probe's does, until the worker sleeps in read
// before it ends the process; here by the threads' kernel wait channel
// alone, which is simpler than the probe's wait and enough to reproduce.
constexpr const char *prelude = R"(/* One scenario of the cancelexit probe, as a plain C program: see README. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

void m(void);

static int reader; /* the thread id of the last one seen asleep in read */

/* How many threads of this process other than main sleep in a pipe's read. */
static int readers(void) {
    int found = 0;
    DIR *tasks = opendir("/proc/self/task");
    struct dirent *task;
    while (tasks && (task = readdir(tasks))) {
        char path[300], wchan[64] = "";
        if (task->d_name[0] == '.' || atoi(task->d_name) == getpid())
            continue;
        snprintf(path, sizeof path, "/proc/self/task/%s/wchan", task->d_name);
        FILE *f = fopen(path, "r");
        if (f) {
            if (fgets(wchan, sizeof wchan, f) && strstr(wchan, "pipe_read"))
                ++found, reader = atoi(task->d_name);
            fclose(f);
        }
    }
    if (tasks)
        closedir(tasks);
    return found;
}

/* Until `count` workers sleep in read, at most 5 s; run.sh calls a run
   that never saw them a skip, as the report does. */
static void wait_until_blocked(int count) {
    struct timespec pause = {0, 1000000};
    int i = 0;
    for (; i < 5000 && readers() < count; ++i)
        nanosleep(&pause, NULL);
    if (i == 5000)
        fprintf(stderr, "the worker was not seen blocked in read\n");
}
)";

// The calls a scenario refuses or holds, armed by the host: the program
// comes first in the loader's search order, so the module's calls bind
// here. Where a sanitizer is linked into the program, the real call is its
// interceptor.
constexpr const char *interposer = R"(
static int refuse_create, refuse_cancel, refuse_join, hold_pipe;
static volatile int cancel_called;

static void *real(const char *name) {
    char intercepted[64];
    snprintf(intercepted, sizeof intercepted, "__interceptor_%s", name);
    void *f = dlsym(RTLD_DEFAULT, intercepted);
    return f ? f : dlsym(RTLD_NEXT, name);
}
int pthread_create(pthread_t *t, const pthread_attr_t *a, void *(*start)(void *), void *arg) {
    if (refuse_create)
        return EAGAIN;
    return ((int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *))real("pthread_create"))(t, a, start, arg);
}
int pthread_cancel(pthread_t t) {
    cancel_called = 1;
    return refuse_cancel ? ESRCH : ((int (*)(pthread_t))real("pthread_cancel"))(t);
}
int pthread_join(pthread_t t, void **r) {
    return refuse_join ? EINVAL : ((int (*)(pthread_t, void **))real("pthread_join"))(t, r);
}
int pipe(int fds[2]) {
    while (hold_pipe && !cancel_called)
        usleep(1000);
    return ((int (*)(int *))real("pipe"))(fds);
}
)";

// Added for scenarios that load the module at run time. The path starts with "./", so the program
// has to run from the folder that holds the library. m is looked up through the handle, as
// RTLD_LOCAL keeps the module's symbols out of the global search, and a main that uses only this
// helper needs no library at link time. A failed load leaves by _exit(125), which runs no
// termination functions. The handle is returned so that "unload" can pass it to dlclose.
constexpr const char *loaded = R"(
static void *open_module(void) {
    void *module = dlopen("./libcancelexit.so", RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        _exit(125);
    }
    ((void (*)(void))dlsym(module, "m"))();
    return module;
}
)";

// The part of a host that belongs to one scenario: its main, with any thread or signal function
// that main needs. The flag has to be true for a text that sets any of the interposer's variables,
// including hold_pipe, which delays a call rather than refusing it; without the interposer such a
// text does not compile.
struct body {
    bool refuses;  // needs the interposer
    const char *text;
};

// The place of each step is part of the scenario. "no-thread" arms its refusal before m,
// "cancel-refused" and "join-refused" after it. "early-cancel" does not wait for a reader, since
// pipe is held until the cancellation. "interrupted" must wait before it signals, because the wait
// is what sets reader. "host-output" uses a static buffer, as stdio still flushes it after main
// has returned. "forked" flushes before fork so that no buffered output is written twice, and its
// parent then ends as the child did: by the same signal, or by _exit with the same status.
const std::map<std::string_view, body> bodies = {
    {"return", {false, "int main(void) {\n    m();\n    wait_until_blocked(1);\n    return 42;\n}\n"}},
    {"exit", {false, "int main(void) {\n    m();\n    wait_until_blocked(1);\n    exit(3);\n}\n"}},
    {"exit-thread", {false, "static void *ender(void *arg) {\n    (void)arg;\n    exit(3);\n}\n\n"
                            "int main(void) {\n    pthread_t t;\n    m();\n    wait_until_blocked(1);\n"
                            "    pthread_create(&t, NULL, ender, NULL);\n    pthread_join(t, NULL);\n    return 42;\n}\n"}},
    {"call-thread", {false, "static void *caller(void *arg) {\n    (void)arg;\n    m();\n    return NULL;\n}\n\n"
                            "int main(void) {\n    pthread_t t;\n    pthread_create(&t, NULL, caller, NULL);\n"
                            "    pthread_join(t, NULL);\n    wait_until_blocked(1);\n    return 42;\n}\n"}},
    {"twice", {false, "int main(void) {\n    m();\n    m();\n    wait_until_blocked(2);\n    return 42;\n}\n"}},
    {"dlopen", {false, "int main(void) {\n    open_module();\n    wait_until_blocked(1);\n    return 42;\n}\n"}},
    {"unload", {false, "int main(void) {\n    void *module = open_module();\n    wait_until_blocked(1);\n"
                       "    dlclose(module);\n    fprintf(stderr, \"the module stayed loaded after dlclose\\n\");\n"
                       "    return 42;\n}\n"}},
    {"host-output", {false, "int main(void) {\n    static char buffer[BUFSIZ];\n"
                            "    setvbuf(stdout, buffer, _IOFBF, sizeof buffer);\n    fputs(\"host output\\n\", stdout);\n"
                            "    m();\n    wait_until_blocked(1);\n    return 42;\n}\n"}},
    {"early-cancel", {true, "int main(void) {\n    hold_pipe = 1;\n    m();\n    return 42;\n}\n"}},
    {"never-called", {false, "int main(void) {\n    return 42;\n}\n"}},
    {"forked", {false, "int main(void) {\n    int status;\n    m();\n    wait_until_blocked(1);\n    fflush(NULL);\n"
                       "    pid_t child = fork();\n    if (child == 0)\n        return 42;\n"
                       "    while (waitpid(child, &status, 0) < 0 && errno == EINTR)\n        ;\n"
                       "    if (WIFSIGNALED(status))\n        raise(WTERMSIG(status));\n    _exit(WEXITSTATUS(status));\n}\n"}},
    {"no-thread", {true, "int main(void) {\n    refuse_create = 1;\n    m();\n    return 42;\n}\n"}},
    {"no-descriptor", {false, "int main(void) {\n    struct rlimit limit = {64, 64};\n    setrlimit(RLIMIT_NOFILE, &limit);\n"
                              "    while (dup(2) >= 0)\n        ;\n    m();\n    for (;;)\n        pause();\n}\n"}},
    {"interrupted", {false, "static void nothing(int s) {\n    (void)s;\n}\n\n"
                            "int main(void) {\n    struct sigaction action;\n    memset(&action, 0, sizeof action);\n"
                            "    action.sa_handler = nothing; /* no SA_RESTART */\n    sigaction(SIGUSR1, &action, NULL);\n"
                            "    m();\n    wait_until_blocked(1);\n    for (;;) {\n        syscall(SYS_tgkill, getpid(), reader, SIGUSR1);\n"
                            "        sleep(1);\n    }\n}\n"}},
    {"cancel-refused", {true, "int main(void) {\n    m();\n    refuse_cancel = 1;\n    return 42;\n}\n"}},
    {"join-refused", {true, "int main(void) {\n    m();\n    refuse_join = 1;\n    return 42;\n}\n"}},
};

}  // namespace

std::string host_source(const scenario &s) {
    // A scenario name without an entry in the table makes at() throw std::out_of_range, so a new
    // scenario needs its body added there under exactly the same name.
    const body &b = bodies.at(s.name);
    // A body that calls open_module compiles only if its scenario's host kind is loaded, since the
    // loader is added by that kind and not by the table.
    return std::string(prelude) + (b.refuses ? interposer : "") + (s.host == host_kind::loaded ? loaded : "") + "\n" +
           b.text;
}

}  // namespace cancelexit
