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
static volatile int cancel_called;

int pthread_create(pthread_t *t, const pthread_attr_t *a, void *(*start)(void *), void *arg) {
    int (*real)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) = dlsym(RTLD_NEXT, "pthread_create");
    return refuse_create ? EAGAIN : real(t, a, start, arg);
}
int pthread_cancel(pthread_t t) {
    int (*real)(pthread_t) = dlsym(RTLD_NEXT, "pthread_cancel");
    cancel_called = 1;
    return refuse_cancel ? ESRCH : real(t);
}
int pthread_join(pthread_t t, void **r) {
    int (*real)(pthread_t, void **) = dlsym(RTLD_NEXT, "pthread_join");
    return refuse_join ? EINVAL : real(t, r);
}
int pipe(int fds[2]) {
    int (*real)(int *) = dlsym(RTLD_NEXT, "pipe");
    while (hold_pipe && !cancel_called)
        usleep(1000);
    return real(fds);
}

static int reader; /* a thread seen asleep in a pipe's read */

static int readers(void) {
    int found = 0;
    DIR *tasks = opendir("/proc/self/task");
    struct dirent *task;
    while (tasks && (task = readdir(tasks))) {
        char path[300], wchan[64] = "";
        snprintf(path, sizeof path, "/proc/self/task/%s/wchan", task->d_name);
        FILE *f = task->d_name[0] != '.' ? fopen(path, "r") : NULL;
        if (f && fgets(wchan, sizeof wchan, f) && strstr(wchan, "pipe_read"))
            ++found, reader = atoi(task->d_name);
        if (f)
            fclose(f);
    }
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
