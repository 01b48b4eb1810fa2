/* A client of libcancelexit.so written apart from the project's hosts, to
 * judge them by on a platform: `client SCENARIO` runs one scenario the
 * plainest way and leaves its status and stdout to the module. Built twice,
 * linked to the module for every scenario but dlopen and unload, and with
 * -DLOADED=PATH (the module dlopen'ed from PATH) for those two. Its own
 * pthread_create, pthread_cancel, pthread_join and pipe (the program is
 * linked with -rdynamic, so the module's calls bind to them) refuse or hold
 * every caller's once armed: nothing of its own calls them then. */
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

static int refuse_create, refuse_cancel, refuse_join, hold_pipe;

/* A sanitizer runtime's own error ends the client with 99, a status no
 * scenario expects, as the hosts' runtimes are told: with AddressSanitizer's
 * own 1, its fatal error would read as no-descriptor's status. */
#define EXIT_WITH_99(runtime) \
    const char *__##runtime##_default_options(void) { return "exitcode=99"; }
EXIT_WITH_99(asan)
EXIT_WITH_99(lsan)
EXIT_WITH_99(tsan)
EXIT_WITH_99(msan)
EXIT_WITH_99(ubsan)
EXIT_WITH_99(hwasan)
static int cancel_called; /* the worker's pipe held until then */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t called = PTHREAD_COND_INITIALIZER;

/* A sanitizer's interceptor where its runtime is linked in, which keeps
 * the runtime's own state of threads and descriptors; else the C
 * library's call. Found once, at start: a lookup later could wait for the
 * loader's lock, which the main thread holds in dlclose while it waits for
 * a worker that makes one of these calls (a sanitizer's symbolizer opens
 * a pipe as it reports). */
extern __typeof(pthread_create) __interceptor_pthread_create __attribute__((weak));
extern __typeof(pthread_cancel) __interceptor_pthread_cancel __attribute__((weak));
extern __typeof(pthread_join) __interceptor_pthread_join __attribute__((weak));
extern __typeof(pipe) __interceptor_pipe __attribute__((weak));
static __typeof(pthread_create) *real_pthread_create;
static __typeof(pthread_cancel) *real_pthread_cancel;
static __typeof(pthread_join) *real_pthread_join;
static __typeof(pipe) *real_pipe;
#define FIND(name) real_##name = __interceptor_##name ? __interceptor_##name : (__typeof(name) *)dlsym(RTLD_NEXT, #name)
__attribute__((constructor)) static void find_the_real_calls(void) {
    FIND(pthread_create);
    FIND(pthread_cancel);
    FIND(pthread_join);
    FIND(pipe);
}

int pthread_create(pthread_t *t, const pthread_attr_t *a, void *(*start)(void *), void *arg) {
    return refuse_create ? EAGAIN : real_pthread_create(t, a, start, arg);
}
/* The held worker goes on once the cancellation is pending, so that it
 * meets it running, before its read. */
int pthread_cancel(pthread_t t) {
    int result = refuse_cancel ? ESRCH : real_pthread_cancel(t);
    pthread_mutex_lock(&lock);
    cancel_called = 1;
    pthread_cond_broadcast(&called);
    pthread_mutex_unlock(&lock);
    return result;
}
int pthread_join(pthread_t t, void **r) {
    return refuse_join ? EINVAL : real_pthread_join(t, r);
}
int pipe(int fds[2]) {
    int state;
    /* Held out of reach of the cancellation. */
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    pthread_mutex_lock(&lock);
    while (hold_pipe && !cancel_called)
        pthread_cond_wait(&called, &lock);
    pthread_mutex_unlock(&lock);
    pthread_setcancelstate(state, &state);
    return real_pipe(fds);
}

static int reader; /* a thread seen asleep in a pipe's read */

/* The first line of /proc/self/task/TASK/NAME, or "" */
static void task_file(const char *task, const char *name, char *line, int size) {
    char path[300];
    snprintf(path, sizeof path, "/proc/self/task/%s/%s", task, name);
    FILE *f = fopen(path, "r");
    line[0] = 0;
    if (f && !fgets(line, size, f))
        line[0] = 0;
    if (f)
        fclose(f);
}

/* Where the kernel shows no wchan (gVisor; user-mode Linux shows its own
 * for every task), a thread other than the main one that sleeps. */
static int reading(const char *task) {
    char wchan[64], stat[256], *state;
    task_file(task, "wchan", wchan, sizeof wchan);
    if (strstr(wchan, "pipe_read"))
        return 1;
    if (wchan[0] && strcmp(wchan, "0") && !strstr(wchan, "um_set_signals"))
        return 0;
    task_file(task, "stat", stat, sizeof stat);
    state = strrchr(stat, ')');
    return atoi(task) != getpid() && state && state[1] == ' ' && state[2] == 'S';
}

static int readers(void) {
    int found = 0;
    DIR *tasks = opendir("/proc/self/task");
    struct dirent *task;
    while (tasks && (task = readdir(tasks)))
        if (task->d_name[0] != '.' && reading(task->d_name))
            ++found, reader = atoi(task->d_name);
    if (tasks)
        closedir(tasks);
    return found;
}

/* Until `count` threads sleep in read, at most 10 s. */
static void wait_until_blocked(int count) {
    struct timespec pause = {0, 2000000};
    for (int i = 0; i < 5000 && readers() < count; ++i)
        nanosleep(&pause, NULL);
}

#ifdef LOADED
static void *module;
static void m(void) {
    module = dlopen(LOADED, RTLD_NOW);
    void (*entry)(void) = module ? (void (*)(void))dlsym(module, "m") : NULL;
    if (!entry) {
        fprintf(stderr, "client: %s\n", dlerror());
        _exit(125);
    }
    entry();
}
#else
void m(void);
#endif

static void *call_m(void *arg) {
    (void)arg;
    m();
    return NULL;
}
static void *end_process(void *arg) {
    (void)arg;
    exit(3);
}
static void nothing(int s) { (void)s; }

static int run(const char *s) {
    pthread_t t;
    if (!strcmp(s, "never-called"))
        return 42;
    if (!strcmp(s, "early-cancel"))
        hold_pipe = 1;
    if (!strcmp(s, "no-thread"))
        refuse_create = 1;
    if (!strcmp(s, "host-output")) {
        static char buffer[BUFSIZ];
        setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
        fputs("host output\n", stdout);
    }
    if (!strcmp(s, "no-descriptor")) {
        struct rlimit limit = {64, 64};
        setrlimit(RLIMIT_NOFILE, &limit);
        while (dup(2) >= 0)
            ;
    }
    if (!strcmp(s, "interrupted")) {
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = nothing; /* no SA_RESTART */
        sigaction(SIGUSR1, &action, NULL);
    }
    if (!strcmp(s, "call-thread")) {
        pthread_create(&t, NULL, call_m, NULL);
        pthread_join(t, NULL);
    } else {
        m();
    }
    if (!strcmp(s, "twice"))
        m();
    if (!strcmp(s, "cancel-refused"))
        refuse_cancel = 1;
    if (!strcmp(s, "join-refused"))
        refuse_join = 1;
    if (!strcmp(s, "early-cancel") || !strcmp(s, "no-thread") || !strcmp(s, "cancel-refused") ||
        !strcmp(s, "join-refused"))
        return 42;
    if (!strcmp(s, "no-descriptor"))
        for (;;)
            pause();
    wait_until_blocked(strcmp(s, "twice") ? 1 : 2);
    if (!strcmp(s, "exit"))
        exit(3);
    if (!strcmp(s, "exit-thread")) {
        pthread_create(&t, NULL, end_process, NULL);
        pthread_join(t, NULL);
    }
#ifdef LOADED
    if (!strcmp(s, "unload")) {
        dlclose(module);
        fputs("client: the module stayed loaded after dlclose\n", stderr);
    }
#endif
    if (!strcmp(s, "interrupted"))
        for (;;) {
            syscall(SYS_tgkill, getpid(), reader, SIGUSR1);
            sleep(1);
        }
    if (!strcmp(s, "forked")) {
        int status;
        fflush(NULL);
        pid_t child = fork();
        if (child == 0)
            return 42;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR)
            ;
        if (WIFSIGNALED(status))
            raise(WTERMSIG(status));
        _exit(WEXITSTATUS(status));
    }
    return 42;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fputs("usage: client SCENARIO\n", stderr);
        return 2;
    }
    return run(argv[1]);
}
