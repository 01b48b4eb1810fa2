// cancelexit-host SCENARIO: loads the module and ends the process one way per
// scenario, each scenario's way being its code in scenarios/ID.c, which this
// host gives the services it calls (scenarios/host_services.h). Built twice
// from this file: cancelexit-host has the module among its needed libraries
// and runs the LINKED scenarios; cancelexit-host-dl loads it with dlopen and
// runs the LOADED ones. In cancelexit-host the module's hook gives the
// verdict at every normal end, so the host's own errors end with _exit,
// which skips the hook.

#include "interposer.h"
#include "scenarios/host_services.h"
#include "scenarios/scenarios.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/utsname.h>
#ifdef __GLIBC__
#include <gnu/libc-version.h>
#endif
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int usage_status = CANCELEXIT_HOST_USAGE;

// Compared by hand: this is on every host's path, and strcmp's first call
// would cost the loader a lookup.
bool same(const char *a, const char *b) {
    while (*a && *a == *b)
        ++a, ++b;
    return *a == *b;
}

// The paths the host makes are kept in static storage, not on its stack:
// the host must fit in whatever stack the scenario does (prlimit
// --stack=16384), and three paths on it took 12 KiB, which
// cancelexit-host-dl crashed for in its own start-up.
char program_path[PATH_MAX];

// This program's own file. Started through a loader (ld.so PROGRAM),
// /proc/self/exe names the loader, but the loader names the program it
// loaded; started directly, the kernel loaded it, the loader names no file,
// and /proc/self/exe is right (an emulator or valgrind presents the
// program's path there).
char *this_program() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&host_failure), &info) && info.dli_fname && info.dli_fname[0] &&
        realpath(info.dli_fname, program_path))
        return program_path;
    ssize_t n = readlink("/proc/self/exe", program_path, sizeof program_path - 1);
    if (n < 0)
        host_failure("/proc/self/exe", strerror(errno));
    program_path[n] = '\0';
    return program_path;
}

// --- Waiting for the blocked reader ---

// The wait below runs in a polling loop and must cost little next to the
// process start, so it parses by hand and calls few C library functions:
// each one's first call costs the loader a symbol lookup, about as much as
// a whole look at the worker. The calls that only the kernel sees go
// through syscall(), which the interposer's gettid has looked up already;
// those whose effects a checker or an emulator of the C library must see
// (a read, which MemorySanitizer marks as written, or /proc opened under
// box64) go through the C library's own.

bool contains(const char *text, const char *part) {
    for (; *text; ++text) {
        const char *t = text, *p = part;
        while (*p && *t == *p)
            ++t, ++p;
        if (!*p)
            return true;
    }
    return false;
}

char *append(char *to, const char *text) {
    while (*text)
        *to++ = *text++;
    *to = '\0';
    return to;
}

// Writes n in decimal; returns the end.
char *append_number(char *to, int n) {
    char digits[16];
    int count = 0;
    do
        digits[count++] = static_cast<char>('0' + n % 10);
    while (n /= 10);
    while (count)
        *to++ = digits[--count];
    *to = '\0';
    return to;
}

// Reads /proc/TID/FILE whole (small files only); false when it cannot. A
// thread's own entry, not /proc/self/task/TID: what the host looks up in
// /proc stays cached with the process that owns it until that is reaped,
// so the worker's entries go with the worker's own end, and the report
// reaping the host is left none of them to drop.
bool read_task_file(int tid, const char *file, char (&into)[256]) {
    char path[64];
    append(append(append_number(append(path, "/proc/"), tid), "/"), file);
    into[0] = '\0';
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, into, sizeof into - 1);
    close(fd);
    into[n > 0 ? n : 0] = '\0';
    return n > 0;
}

// The first argument in a task's syscall file, "NUMBER ARG0 ARG1 ...", or -1
// when the task is not in a system call ("running").
long first_argument(const char *syscall) {
    while (*syscall && *syscall != ' ')
        ++syscall;
    if (syscall[0] != ' ' || syscall[1] != '0' || syscall[2] != 'x')
        return -1;
    long value = 0;
    for (const char *c = syscall + 3;; ++c) {
        int digit = *c >= '0' && *c <= '9' ? *c - '0' : *c >= 'a' && *c <= 'f' ? *c - 'a' + 10 : -1;
        if (digit < 0)
            return value;
        value = value * 16 + digit;
    }
}

// The state letter of a task's stat file, "TID (NAME) STATE ...", after the
// last ')' since the name may hold any; '\0' when there is none.
char state_of(int tid) {
    char text[256];
    if (!read_task_file(tid, "stat", text))
        return '\0';
    const char *close = nullptr;
    for (const char *c = text; *c; ++c)
        if (*c == ')')
            close = c;
    return close && close[1] == ' ' ? close[2] : '\0';
}

enum class worker_seen { asleep_in_read, not_yet, cannot_tell };

// Whether the worker's thread sleeps reading its pipe. Where the kernel shows
// the thread's current system call, its first argument must be the pipe's
// read end: under an emulator or valgrind the thread is the emulator's, and
// its call number the machine's, not the program's, hence the descriptor
// and not the number (valgrind's own lock is a pipe too, but not the
// worker's). Asleep there means a wait channel of the kernel's pipe read,
// or, where the wait channel says nothing of use (user-mode Linux names
// its own signal code for every thread), an interruptible sleep. Where no
// system call is shown (gVisor), the interposer has seen the worker's pipe
// made, after which the module's next call is the read: an interruptible
// sleep after that is the read's.
worker_seen look_at(const cancelexit_worker &worker) {
    char text[256];
    bool shows_call = read_task_file(worker.tid, "syscall", text);
    if (shows_call) {
        if (first_argument(text) != worker.read_end)
            return worker_seen::not_yet;
        read_task_file(worker.tid, "wchan", text);
        if (contains(text, "pipe_read"))
            return worker_seen::asleep_in_read;
    }
    char state = state_of(worker.tid);
    if (state == 'S')
        return worker_seen::asleep_in_read;
    return state || shows_call ? worker_seen::not_yet : worker_seen::cannot_tell;
}

constexpr int most_workers = 8;

// What is seen of the first `count` pipes the module made: each has its
// thread asleep reading it, or not yet, or the platform cannot tell.
worker_seen workers_seen(int count) {
    cancelexit_worker workers[most_workers];
    if (cancelexit_workers(workers, most_workers) < count)
        return worker_seen::not_yet;
    worker_seen all = worker_seen::asleep_in_read;
    for (int i = 0; i < count && all == worker_seen::asleep_in_read; ++i)
        all = look_at(workers[i]);
    return all;
}

timespec after(const timespec &from, long long ns) {
    long long total = from.tv_nsec + ns;
    return {from.tv_sec + static_cast<time_t>(total / 1000000000), static_cast<long>(total % 1000000000)};
}

bool passed(const timespec &deadline) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// Until the workers' threads are seen asleep in read, or the deadline has
// passed or the platform cannot tell; what was seen last.
worker_seen look_until(int workers, const timespec &deadline) {
    long pause_ns = 5 * 1000;
    worker_seen seen;
    while ((seen = workers_seen(workers)) == worker_seen::not_yet && !passed(deadline)) {
        const timespec between = {0, pause_ns};
        nanosleep(&between, nullptr);
        if (pause_ns < 2 * 1000 * 1000)
            pause_ns *= 2;
    }
    return seen;
}

}  // namespace

// --- The services a scenario's code calls ---

void host_failure(const char *what, const char *why) {
    fprintf(stderr, "cancelexit-host: %s: %s\n", what, why);
    _exit(CANCELEXIT_HOST_FAILED);
}

// The scenario's point is a worker that is really asleep in read when the
// process ends; ended at once after m, it mostly is not there yet. m itself
// never waits: the host does. It sleeps until the interposer has seen each
// worker's pipe made, the module's last call before its read, and then
// looks at the workers' own threads, at once and then less and less often,
// so that a slow emulator is not flooded, giving up at the limit. The
// kernel's default timer slack would add 50 us to each pause, more than
// most whole waits.
void wait_until_blocked(int workers) {
    long slack = syscall(SYS_prctl, PR_GET_TIMERSLACK, 0L, 0L, 0L, 0L);
    syscall(SYS_prctl, PR_SET_TIMERSLACK, 1L, 0L, 0L, 0L);
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const timespec deadline = after(start, CANCELEXIT_BLOCKED_WAIT_SECONDS * 1000000000LL);
    worker_seen seen = worker_seen::not_yet;
    if (cancelexit_wait_for_pipes(workers, &deadline))
        seen = look_until(workers, deadline);
    if (seen != worker_seen::asleep_in_read)
        fprintf(stderr, "%s\n", seen == worker_seen::cannot_tell ? CANCELEXIT_CANNOT_SEE_BLOCKED : CANCELEXIT_NOT_BLOCKED);
    if (slack > 0)
        syscall(SYS_prctl, PR_SET_TIMERSLACK, slack, 0L, 0L, 0L);
}

pthread_t start_thread(void *(*start)(void *)) {
    pthread_t t;
    int r = pthread_create(&t, nullptr, start, nullptr);
    if (r != 0)
        host_failure("pthread_create", strerror(r));
    return t;
}

void refuse_thread_creation() { cancelexit_refuse(CANCELEXIT_CREATE); }
void refuse_cancellation() { cancelexit_refuse(CANCELEXIT_CANCEL); }
void refuse_join() { cancelexit_refuse(CANCELEXIT_JOIN); }
void hold_pipes() { cancelexit_hold_pipes(); }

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

// The worker ends the process in these scenarios; main must not end it first.
void wait_for_the_end() {
    for (;;)
        pause();
}

void note_threads() { cancelexit_note_threads(); }

void signal_the_worker(int signal) { pthread_kill(cancelexit_last_thread(), signal); }

#if !CANCELEXIT_HOST_LINKED

// Named by its full path, from this program's own: a sanitizer's dlopen
// interceptor would otherwise search the sanitizer's run path, not ours.
// Built, the module is in ../lib; installed, where the install put it.
void *open_module() {
    char *path = this_program();
    *strrchr(path, '/') = '\0';  // always an absolute path
    static char module_path[2 * PATH_MAX];
    const char *const places[] = {"../lib", CANCELEXIT_MODULE_FROM_HOST};
    for (const char *beside : places) {
        snprintf(module_path, sizeof module_path, "%s/%s/" CANCELEXIT_MODULE_FILE, path, beside);
        if (access(module_path, R_OK) == 0)
            break;
    }
    void *module = dlopen(module_path, RTLD_NOW | RTLD_LOCAL);
    if (!module)
        host_failure("dlopen", dlerror());
    return module;
}

void call_m_of(void *module) {
    auto entry = reinterpret_cast<void (*)()>(dlsym(module, "m"));
    if (!entry)
        host_failure("dlsym", dlerror());
    if (!cancelexit_module_is(CANCELEXIT_MODULE_FILE))
        host_failure(CANCELEXIT_MODULE_FILE, "the loader lists no library of that name");
    entry();
}

void module_stayed_loaded() { fprintf(stderr, "%s\n", CANCELEXIT_STILL_LOADED); }

#endif

// --- The scenarios ---

// Each scenario's code (scenarios/ID.c), linked in for the scenarios of
// this host's kind.
#define CANCELEXIT_RUN_OF(id, name, host, status, out, does) int run_##id();
CANCELEXIT_SCENARIOS(CANCELEXIT_RUN_OF)
#undef CANCELEXIT_RUN_OF

namespace {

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
