/* A reproducer's host: the services a scenario's code calls (see
 * host_services.h) as a plain C program gives them, more simply than the
 * probe's host does and enough to reproduce. The worker's read is waited
 * for by the threads' kernel wait channels alone; the calls a scenario
 * refuses are refused by interposer.c, which build.sh links in only for
 * the scenarios that refuse or hold one. */
#define _GNU_SOURCE
#include "host_services.h"
#include "scenarios.h"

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
#include <time.h>
#include <unistd.h>

/* What the interposer refuses or holds, when it is linked in. */
int refusing_create, refusing_cancel, refusing_join, holding_pipes;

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

/* Looked at every millisecond for as long as the probe's host waits; run.sh
 * calls a run that never saw them a skip, as the report does. */
void wait_until_blocked(int workers) {
    struct timespec pause = {0, 1000000};
    int i = 0, looks = CANCELEXIT_BLOCKED_WAIT_SECONDS * 1000;
    for (; i < looks && readers() < workers; ++i)
        nanosleep(&pause, NULL);
    if (i == looks)
        fprintf(stderr, "the worker was not seen blocked in read\n");
}

void host_failure(const char *what, const char *why) {
    fprintf(stderr, "host: %s: %s\n", what, why);
    _exit(CANCELEXIT_HOST_FAILED);
}

pthread_t start_thread(void *(*start)(void *)) {
    pthread_t t;
    int error = pthread_create(&t, NULL, start, NULL);
    if (error != 0)
        host_failure("pthread_create", strerror(error));
    return t;
}

void refuse_thread_creation(void) { refusing_create = 1; }
void refuse_cancellation(void) { refusing_cancel = 1; }
void refuse_join(void) { refusing_join = 1; }
void hold_pipes(void) { holding_pipes = 1; }

void take_every_descriptor(void) {
    struct rlimit limit = {64, 64};
    setrlimit(RLIMIT_NOFILE, &limit);
    while (dup(2) >= 0)
        ;
}

void wait_for_the_end(void) {
    for (;;)
        pause();
}

void note_threads(void) {}

void signal_the_worker(int signal) { syscall(SYS_tgkill, getpid(), reader, signal); }

void *open_module(void) {
    void *module = dlopen("./libcancelexit.so", RTLD_NOW | RTLD_LOCAL);
    if (!module)
        host_failure("dlopen", dlerror());
    return module;
}

void call_m_of(void *module) {
    void (*entry)(void) = (void (*)(void))dlsym(module, "m");
    if (!entry)
        host_failure("dlsym", dlerror());
    entry();
}

void module_stayed_loaded(void) { fprintf(stderr, "the module stayed loaded after dlclose\n"); }
