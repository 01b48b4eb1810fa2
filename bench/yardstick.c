/* yardstick: the plainest runner of the hosts that does the report's work,
 * which make bench measures the report against (scripts/bench-report).
 *
 *   yardstick [-j JOBS] [-r RUNS] [-p COMMAND] [-s NAMES] [-t SECONDS]
 *             [--poll] [--isolate] [--between]
 *
 * Runs the host of every scenario (or of NAMES, separated by commas) RUNS
 * times, in the report's order (every scenario's first run, then the second
 * runs, ...), JOBS at once, and checks each run against the table of
 * scenarios: its status, its stdout, and its stderr, which is the start mark
 * alone that the report asks for. Prints "WALL USER SYS CUSER CSYS" in
 * seconds: its wall time, its own CPU and its hosts' (RUSAGE_SELF and
 * RUSAGE_CHILDREN: each sum exact, their split into user and system the
 * kernel's sampling). Status 0 when every run agreed with the table, 1 when
 * one did not (each said on stderr), 2 when it could not run.
 *
 * A host is started as the report starts one: clone(CLONE_VM | CLONE_VFORK
 * | CLONE_FILES | CLONE_PIDFD) on a stack made once for each thread that
 * starts runs; its stdout and stderr laid out in two low descriptors the
 * thread keeps, below which the child takes a table of its own
 * (close_range with CLOSE_RANGE_UNSHARE); killed with this process
 * (PR_SET_PDEATHSIG), in a process group of its own, standard input
 * /dev/null, nothing else open; the environment with the run's marks
 * (CANCELEXIT_RUN, CANCELEXIT_START_MARK), so that the host writes its start
 * mark as it does for the report. With --isolate also in a PID and a mount
 * namespace of its own, whose PID namespace the starting thread enters for
 * the start and leaves again (with --between, a process between enters it
 * and starts the host as this process's child), and, as root, without the
 * capabilities that reach other processes.
 *
 * What it leaves out of the report's start of a child, none of which a run
 * here needs: no signal disposition is set back to the default nor the
 * signal mask emptied (this process changes neither), no descriptor limit
 * set back (it raises none), no fallback for a kernel without close_range
 * or CLONE_PIDFD (it says so and stops), no retry of a start that failed
 * for a lack of processes or descriptors, /dev/null opened once and not in
 * each child, no search of PATH (the command's first word is a path, or
 * found once before the runs). Nor does it do the report's work around the
 * runs: no orphans adopted, looked for or killed beyond the run's group, no
 * time limit's diagnosis, nothing kept of the output beyond what is
 * compared, nothing judged beyond agreeing with the table or written down.
 *
 * Output is read lazily: a run's pipes are read once the host has ended,
 * and every 20 ms while it runs, so that a host's start mark does not wake
 * the thread that waits for it. A stream found holding 16 KB or more at
 * such a look (a pipe holds 64 KB) is read as it comes from then on: a
 * chatty host waits on a full pipe at most once, for less than 20 ms, and
 * nothing it writes is lost.
 *
 * Without --poll each of JOBS threads starts and waits for one run at a
 * time; with --poll one thread starts them all and waits for every run in
 * one poll loop.
 */
#define _GNU_SOURCE
#include "scenarios.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef CLOSE_RANGE_UNSHARE
#define CLOSE_RANGE_UNSHARE (1U << 1)
#endif

extern char **environ;

#define LINKED 0
#define LOADED 1
#define SCENARIO(id, name, host, status, out, what) {name, host, status, out},
static const struct scenario {
    const char *name;
    int loaded, status;
    const char *out;
} scenarios[] = {CANCELEXIT_SCENARIOS(SCENARIO)};
#undef SCENARIO
enum { scenario_count = sizeof scenarios / sizeof scenarios[0] };

enum {
    tick_ms = 20,             /* how often a running host's pipes are looked at */
    eager_from = 16 * 1024,   /* what a look must find for its stream to be read as it comes */
    grace_ms = 50,            /* how long its output may stay open once the host has ended */
    kept_bytes = 4096,        /* what is kept of a stream, for the comparison */
    stack_size = 64 * 1024,   /* a thread's stack for its children, until exec */
    entering_size = 16 * 1024 /* its lowest part, for the process between (--isolate) */
};

/* --- Options --- */

static struct {
    long jobs, runs;
    double timeout;
    bool poll, isolate, between;
    char *words[64]; /* the host's command, without the scenario */
    int word_count;
    const struct scenario *chosen[scenario_count];
    int chosen_count;
} o = {.runs = 1, .timeout = 10};

static void usage_error(const char *what) {
    fprintf(stderr, "yardstick: %s\n", what);
    exit(2);
}

static long number_of(const char *text, const char *what) {
    char *end;
    errno = 0;
    long n = strtol(text, &end, 10);
    if (errno || end == text || *end || n < 1 || n > 100000000)
        usage_error(what);
    return n;
}

static void choose(char *names) {
    for (char *name = strtok(names, ","); name; name = strtok(NULL, ",")) {
        int i = 0;
        while (i < scenario_count && strcmp(scenarios[i].name, name) != 0)
            ++i;
        if (i == scenario_count) {
            fprintf(stderr, "yardstick: no scenario '%s' (yardstick --help lists them)\n", name);
            exit(2);
        }
        o.chosen[o.chosen_count++] = &scenarios[i];
    }
}

/* The first word as a path: as given when it has a slash, else found in PATH. */
static char *program_path(const char *word) {
    if (strchr(word, '/'))
        return strdup(word);
    const char *path = getenv("PATH");
    char *dirs = strdup(path ? path : "/usr/bin:/bin");
    for (char *dir = strtok(dirs, ":"); dir; dir = strtok(NULL, ":")) {
        char *candidate;
        if (asprintf(&candidate, "%s/%s", *dir ? dir : ".", word) < 0)
            break;
        if (access(candidate, X_OK) == 0) {
            free(dirs);
            return candidate;
        }
        free(candidate);
    }
    fprintf(stderr, "yardstick: %s is not a program in PATH\n", word);
    exit(2);
}

static void split_command(char *command) {
    for (char *word = strtok(command, " "); word; word = strtok(NULL, " ")) {
        if (o.word_count == (int)(sizeof o.words / sizeof o.words[0]) - 1)
            usage_error("-p takes at most 63 words");
        o.words[o.word_count++] = word;
    }
    if (o.word_count == 0)
        usage_error("-p takes a command: the host, optionally after a wrapper (e.g. -p build/bin/cancelexit-host)");
}

static void help(void) {
    printf("Usage: yardstick [-j JOBS] [-r RUNS] [-p COMMAND] [-s NAMES] [-t SECONDS] [--poll] [--isolate] [--between]\n"
           "Runs the host of every scenario RUNS times, JOBS at once, as plainly as a runner that does the\n"
           "report's work can, checks each run against the table of scenarios, and prints\n"
           "\"WALL USER SYS CUSER CSYS\": its wall time, its own CPU and its hosts', in seconds.\n"
           "  -j JOBS      runs at once (default: twice the cores of this process's affinity)\n"
           "  -r RUNS      runs of each scenario (default 1)\n"
           "  -p COMMAND   the host, optionally after a wrapper, words separated by spaces; the\n"
           "               scenario is appended, and the host's name gets -dl for the scenarios\n"
           "               that load the module (default: cancelexit-host beside this program)\n"
           "  -s NAMES     only these scenarios, separated by commas\n"
           "  -t SECONDS   time limit of one run (default 10)\n"
           "  --poll       one thread and one poll loop for every run, not a thread a job\n"
           "  --isolate    each host in a PID and mount namespace of its own, as the report\n"
           "               starts its hosts (as root): the starting thread enters the PID\n"
           "               namespace for the start and leaves it again\n"
           "  --between    the same through a process between that enters it, as the report\n"
           "               starts its hosts as another user\n"
           "Status: 0 every run agreed with the table, 1 one did not, 2 it could not run.\n"
           "Scenarios:");
    for (int i = 0; i < scenario_count; ++i)
        printf(" %s", scenarios[i].name);
    printf("\n");
    exit(0);
}

static void parse_options(int argc, char **argv) {
    static char beside[PATH_MAX];
    char *command = NULL;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : NULL;
        if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0)
            help();
        else if (strcmp(a, "--poll") == 0)
            o.poll = true;
        else if (strcmp(a, "--isolate") == 0)
            o.isolate = true;
        else if (strcmp(a, "--between") == 0)
            o.isolate = o.between = true;
        else if (strlen(a) == 2 && strchr("jrpst", a[1]) && a[0] == '-') {
            if (!value) {
                fprintf(stderr, "yardstick: %s takes a value (yardstick --help)\n", a);
                exit(2);
            }
            ++i;
            switch (a[1]) {
            case 'j': o.jobs = number_of(value, "-j takes a number of runs at once (e.g. -j 10)"); break;
            case 'r': o.runs = number_of(value, "-r takes a number of runs of each scenario (e.g. -r 100)"); break;
            case 'p': command = strdup(value); break;
            case 's': choose(strdup(value)); break;
            case 't': {
                char *end;
                o.timeout = strtod(value, &end);
                if (end == value || *end || !(o.timeout > 0))
                    usage_error("-t takes a number of seconds (e.g. -t 5)");
                break;
            }
            }
        } else {
            fprintf(stderr, "yardstick: unknown option '%s' (yardstick --help)\n", a);
            exit(2);
        }
    }
    if (!command) {
        ssize_t n = readlink("/proc/self/exe", beside, sizeof beside - 32);
        if (n <= 0)
            usage_error("cannot find the host beside this program: give it with -p");
        beside[n] = 0;
        strcpy(strrchr(beside, '/') + 1, "cancelexit-host");
        command = beside;
    }
    split_command(command);
    o.words[0] = program_path(o.words[0]);
    if (o.chosen_count == 0)
        for (int i = 0; i < scenario_count; ++i)
            o.chosen[o.chosen_count++] = &scenarios[i];
    if (o.jobs == 0) {
        cpu_set_t cores;
        o.jobs = sched_getaffinity(0, sizeof cores, &cores) == 0 ? 2 * CPU_COUNT(&cores) : 2;
    }
    if (o.isolate && geteuid() != 0)
        usage_error("--isolate needs root (the report takes a user namespace for it, this does not)");
}

/* --- What each run is given --- */

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static _Noreturn void fail(const char *what) {
    fprintf(stderr, "yardstick: %s: %s\n", what, strerror(errno));
    exit(2);
}

/* Each chosen scenario's command, with its scenario last, made once. */
static char **commands[scenario_count];

static void make_commands(void) {
    char *loaded = NULL;
    if (asprintf(&loaded, "%s%s", o.words[o.word_count - 1], CANCELEXIT_LOADED_HOST_SUFFIX) < 0)
        fail("memory");
    const bool has_loaded = access(loaded, X_OK) == 0;
    for (int c = 0; c < o.chosen_count; ++c) {
        char **argv = calloc((size_t)o.word_count + 2, sizeof *argv);
        if (!argv)
            fail("memory");
        memcpy(argv, o.words, (size_t)o.word_count * sizeof *argv);
        if (o.chosen[c]->loaded && has_loaded)
            argv[o.word_count - 1] = loaded;
        argv[o.word_count] = (char *)o.chosen[c]->name;
        commands[c] = argv;
    }
}

/* The marks of this yardstick's runs: "NUMBER.RUN", NUMBER drawn once. */
static char report_number[33];

static void draw_report_number(void) {
    unsigned char bytes[16];
    int f = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (f < 0 || read(f, bytes, sizeof bytes) != sizeof bytes)
        fail("/dev/urandom");
    close(f);
    for (int i = 0; i < 16; ++i)
        snprintf(report_number + 2 * i, 3, "%02x", bytes[i]);
}

#define RUN_VARIABLE "CANCELEXIT_RUN="
#define MARK_VARIABLE CANCELEXIT_START_MARK "="
enum { mark_size = 64 };

/* The environment of a thread's children, made once: this process's without
 * any run's marks, and the two marks, rewritten for each run in place. */
struct environment {
    char **entries;
    char run[sizeof RUN_VARIABLE + mark_size], mark[sizeof MARK_VARIABLE + mark_size];
};

static void make_environment(struct environment *e) {
    size_t n = 0;
    while (environ[n])
        ++n;
    e->entries = calloc(n + 3, sizeof *e->entries);
    if (!e->entries)
        fail("memory");
    size_t k = 0;
    for (size_t i = 0; i < n; ++i)
        if (strncmp(environ[i], RUN_VARIABLE, sizeof RUN_VARIABLE - 1) != 0 &&
            strncmp(environ[i], MARK_VARIABLE, sizeof MARK_VARIABLE - 1) != 0)
            e->entries[k++] = environ[i];
    e->entries[k++] = e->run;
    e->entries[k++] = e->mark;
    e->entries[k] = NULL;
}

static void mark_run(struct environment *e, long run) {
    snprintf(e->run, sizeof e->run, RUN_VARIABLE "%s.%ld", report_number, run);
    snprintf(e->mark, sizeof e->mark, MARK_VARIABLE "%s.%ld", report_number, run);
}

/* --- The hosts' namespaces (--isolate) --- */

static int pid_namespace = -1, mount_namespace = -1, own_pid_namespace = -1;
static char working_directory[PATH_MAX];

/* What the reaper says once it is set up: 0 or the errno of the step that
 * failed, and its namespaces, opened into the table it shared then. */
struct reaper_ready {
    int error, pid_namespace, mount_namespace;
};

/* The namespace's first process, on a copy of this one's memory: its own
 * /proc and /dev/pts, then it reaps whatever ends there until this process
 * ends. */
static int run_reaper(void *arg) {
    const int ready = *(int *)arg;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    struct reaper_ready said = {0, -1, -1};
    if (mount(NULL, "/", NULL, MS_REC | MS_SLAVE, NULL) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, NULL) != 0 ||
        (mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620") != 0 &&
         errno != ENOENT))
        said.error = errno;
    if (!said.error) {
        said.pid_namespace = open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
        said.mount_namespace = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
        if (said.pid_namespace < 0 || said.mount_namespace < 0)
            said.error = errno;
    }
    /* A table of its own, holding nothing but the pipe's end it writes to. */
    sigset_t children;
    sigemptyset(&children);
    sigaddset(&children, SIGCHLD);
    sigprocmask(SIG_BLOCK, &children, NULL);
    if (unshare(CLONE_FILES) != 0 || dup2(ready, 0) != 0)
        _exit(1);
    syscall(SYS_close_range, 1, ~0U, 0);
    if (write(0, &said, sizeof said) != sizeof said || said.error)
        _exit(1);
    close(0);
    for (;;) {
        while (waitpid(-1, NULL, WNOHANG) > 0) {
        }
        sigwaitinfo(&children, NULL);
    }
}

static char reaper_stack[64 * 1024] __attribute__((aligned(16)));

static void make_namespaces(void) {
    if (!getcwd(working_directory, sizeof working_directory))
        fail("getcwd");
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        fail("pipe");
    pid_t reaper = clone(run_reaper, reaper_stack + sizeof reaper_stack, CLONE_NEWPID | CLONE_NEWNS | CLONE_FILES | SIGCHLD,
                         &ready[1]);
    struct reaper_ready said = {0, -1, -1};
    if (reaper < 0)
        fail("the hosts' namespaces");
    if (read(ready[0], &said, sizeof said) != sizeof said || said.error) {
        errno = said.error ? said.error : EPROTO;
        fail("the hosts' namespaces");
    }
    close(ready[0]);
    close(ready[1]);
    pid_namespace = said.pid_namespace;
    mount_namespace = said.mount_namespace;
    own_pid_namespace = open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
    if (own_pid_namespace < 0)
        fail("/proc/self/ns/pid");
}

static void drop_reaching_capabilities(void) {
    static const int reaching[] = {CAP_SYS_PTRACE, CAP_KILL, CAP_SYS_ADMIN, CAP_SYS_MODULE,
                                   CAP_SYS_RAWIO, CAP_PERFMON, CAP_BPF};
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {{0}};
    const bool known = syscall(SYS_capget, &header, data) == 0;
    for (size_t i = 0; i < sizeof reaching / sizeof reaching[0]; ++i) {
        const unsigned cap = (unsigned)reaching[i], bit = 1u << (cap % 32);
        prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
        data[cap / 32].effective &= ~bit;
        data[cap / 32].permitted &= ~bit;
        data[cap / 32].inheritable &= ~bit;
    }
    if (known)
        syscall(SYS_capset, &header, data);
}

/* --- Starting a host --- */

static int null_descriptor; /* /dev/null, the lowest descriptor this process opened */
static pid_t self;

/* What a thread that starts hosts keeps: its stack for them, its two low
 * descriptors for their stdout and stderr, and their environment. */
struct starter {
    char *stack;
    int out_slot, err_slot;
    struct environment env;
};

static void make_starter(struct starter *s) {
    s->stack = aligned_alloc(16, stack_size);
    s->out_slot = fcntl(null_descriptor, F_DUPFD_CLOEXEC, 3);
    s->err_slot = fcntl(null_descriptor, F_DUPFD_CLOEXEC, 3);
    if (!s->stack || s->out_slot < 0 || s->err_slot < 0)
        fail("a starting thread's stack and descriptors");
    make_environment(&s->env);
}

struct start_request {
    char **argv, **envp;
    int out, err, keep_below;
    pid_t parent;
    int error; /* set by the child when it could not exec */
};

/* The child's side until exec, on the thread's stack in this process's
 * memory, sharing its descriptor table until it takes its own. */
static int start_child(void *arg) {
    struct start_request *r = arg;
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != r->parent) {
        r->error = ESRCH;
        _exit(127);
    }
    if (o.isolate && (setns(mount_namespace, CLONE_NEWNS) != 0 || chdir(working_directory) != 0)) {
        r->error = errno;
        _exit(127);
    }
    if (o.isolate)
        drop_reaching_capabilities();
    if (syscall(SYS_close_range, r->keep_below, ~0U, CLOSE_RANGE_UNSHARE) != 0 || setpgid(0, 0) != 0 ||
        dup2(null_descriptor, 0) < 0 || dup2(r->out, 1) < 0 || dup2(r->err, 2) < 0) {
        r->error = errno;
        _exit(127);
    }
    syscall(SYS_close_range, 3, ~0U, 0);
    execve(r->argv[0], r->argv, r->envp);
    r->error = errno;
    _exit(127);
}

struct entering_request {
    struct start_request *host;
    char *stack;
    int flags, *pidfd;
    pid_t pid;
    int error;
};

/* The process between (--isolate --between, as the report starts a host as
 * another user, whose thread could not leave the namespace again): enters
 * the PID namespace and starts the host there as this process's child. */
static int enter_and_start(void *arg) {
    struct entering_request *r = arg;
    if (setns(pid_namespace, CLONE_NEWPID) != 0) {
        r->error = errno;
        _exit(0);
    }
    r->pid = clone(start_child, r->stack, r->flags | CLONE_PARENT, r->host, r->pidfd);
    r->error = r->pid < 0 ? errno : 0;
    _exit(0);
}

/* Starts argv with its stdout and stderr on `out` and `err`: its pid and
 * pidfd, or exits when it cannot. */
static pid_t start_host(struct starter *s, char **argv, int out, int err, int *pidfd) {
    if (dup3(out, s->out_slot, O_CLOEXEC) < 0 || dup3(err, s->err_slot, O_CLOEXEC) < 0)
        fail("dup3");
    close(out);
    close(err);
    struct start_request r = {argv, s->env.entries, s->out_slot, s->err_slot,
                              (s->out_slot > s->err_slot ? s->out_slot : s->err_slot) + 1, self, 0};
    char *top = s->stack + stack_size;
    const int flags = CLONE_VM | CLONE_VFORK | CLONE_FILES | CLONE_PIDFD | SIGCHLD;
    pid_t pid;
    if (!o.isolate) {
        pid = clone(start_child, top, flags, &r, pidfd);
    } else if (!o.between) {
        /* As the report starts a host as root: its thread enters the PID
         * namespace for the start and leaves it at once. */
        r.parent = 0;
        if (setns(pid_namespace, CLONE_NEWPID) != 0)
            fail("setns");
        pid = clone(start_child, top, flags, &r, pidfd);
        int error = errno;
        if (setns(own_pid_namespace, CLONE_NEWPID) != 0)
            fail("setns");
        errno = error;
    } else {
        r.parent = 0; /* outside the namespace, its parent has no number there */
        struct entering_request e = {&r, top, flags, pidfd, -1, 0};
        pid_t between = clone(enter_and_start, s->stack + entering_size, CLONE_VM | CLONE_VFORK | CLONE_FILES | SIGCHLD, &e);
        if (between < 0)
            fail("clone");
        while (waitpid(between, NULL, 0) < 0 && errno == EINTR) {
        }
        pid = e.pid;
        errno = e.error;
    }
    if (pid < 0)
        fail("clone");
    /* Emptied again, which closes this process's copies of the write ends. */
    dup3(null_descriptor, s->out_slot, O_CLOEXEC);
    dup3(null_descriptor, s->err_slot, O_CLOEXEC);
    if (r.error) {
        errno = r.error;
        fprintf(stderr, "yardstick: cannot start %s: %s\n", argv[0], strerror(errno));
        exit(2);
    }
    return pid;
}

/* --- One run --- */

struct stream {
    int fd;       /* -1 once at its end */
    bool eager;   /* read as it comes */
    uint64_t bytes;
    size_t kept;
    char head[kept_bytes];
};

struct run {
    long index;   /* in the order of all runs */
    int chosen;   /* which of the chosen scenarios */
    pid_t pid;
    int pidfd;
    bool ended, timed_out;
    double started, next_look, grace_until;
    struct stream streams[2]; /* stdout, stderr */
};

static void close_stream(struct stream *s) {
    if (s->fd >= 0)
        close(s->fd);
    s->fd = -1;
}

/* Reads what poll said is there, one read, and closes the stream at its
 * end: hung up with nothing left, or with less left than a read takes
 * (then the next read would only say the end). */
static void take(struct stream *s, short revents) {
    char buf[65536];
    ssize_t n = 0;
    if (revents & POLLIN) {
        n = read(s->fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return;
    }
    if (n > 0) {
        size_t room = kept_bytes - s->kept, keep = (size_t)n < room ? (size_t)n : room;
        memcpy(s->head + s->kept, buf, keep);
        s->kept += keep;
        s->bytes += (uint64_t)n;
    }
    if (n <= 0 || ((revents & POLLHUP) && (size_t)n < sizeof buf))
        close_stream(s);
}

/* Takes all that is there now without waiting (at a look, or once the host
 * has ended); a stream found at its end is closed. */
static void take_what_is_there(struct run *r) {
    for (;;) {
        struct pollfd fds[2] = {{r->streams[0].fd, POLLIN, 0}, {r->streams[1].fd, POLLIN, 0}};
        if (poll(fds, 2, 0) <= 0)
            return;
        for (int i = 0; i < 2; ++i)
            if (fds[i].revents)
                take(&r->streams[i], fds[i].revents);
    }
}

/* A look at a running host's pipes: what they hold is read, and a stream
 * that held much is read as it comes from then on. */
static void look(struct run *r) {
    uint64_t before[2] = {r->streams[0].bytes, r->streams[1].bytes};
    take_what_is_there(r);
    for (int i = 0; i < 2; ++i)
        if (r->streams[i].bytes - before[i] >= eager_from)
            r->streams[i].eager = true;
}

static void start_run(struct starter *s, struct run *r, long index) {
    memset(r, 0, offsetof(struct run, streams));
    r->index = index;
    r->chosen = (int)(index % o.chosen_count);
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        fail("pipe");
    for (int i = 0; i < 2; ++i) {
        r->streams[i].fd = i == 0 ? out[0] : err[0];
        r->streams[i].eager = false;
        r->streams[i].bytes = 0;
        r->streams[i].kept = 0;
    }
    mark_run(&s->env, index + 1);
    r->started = now();
    r->next_look = r->started + tick_ms / 1e3;
    r->pid = start_host(s, commands[r->chosen], out[1], err[1], &r->pidfd);
}

/* Seen ended (or out of time): its group killed, as the report kills it,
 * and its output read to the end from now on, within the grace. */
static void has_ended(struct run *r) {
    r->ended = true;
    kill(-r->pid, SIGKILL);
    if (r->timed_out)
        kill(r->pid, SIGKILL);
    r->grace_until = now() + grace_ms / 1e3;
}

static bool output_open(const struct run *r) { return r->streams[0].fd >= 0 || r->streams[1].fd >= 0; }

/* --- Agreeing with the table --- */

static atomic_long disagreed; /* runs */
static pthread_mutex_t saying = PTHREAD_MUTEX_INITIALIZER;

/* Says how the run disagreed; the runs after the first 20 that did are
 * only counted. */
enum said { nothing_yet, shown, only_counted };
static void disagree(const struct run *r, enum said *said, const char *how, ...) __attribute__((format(printf, 3, 4)));
static void disagree(const struct run *r, enum said *said, const char *how, ...) {
    enum { most_said = 20 };
    if (*said == nothing_yet)
        *said = atomic_fetch_add(&disagreed, 1) < most_said ? shown : only_counted;
    if (*said == only_counted)
        return;
    pthread_mutex_lock(&saying);
    fprintf(stderr, "yardstick: run %ld of %s: ", r->index / o.chosen_count + 1, o.chosen[r->chosen]->name);
    va_list args;
    va_start(args, how);
    vfprintf(stderr, how, args);
    va_end(args);
    fputc('\n', stderr);
    pthread_mutex_unlock(&saying);
}

static bool holds_exactly(const struct stream *s, const char *text, size_t n) {
    return s->bytes == n && s->kept == n && memcmp(s->head, text, n) == 0;
}

/* Reaps the run and compares what it did with what the table says. */
static void finish(struct run *r) {
    for (int i = 0; i < 2; ++i)
        close_stream(&r->streams[i]);
    int status = 0;
    while (waitpid(r->pid, &status, 0) < 0 && errno == EINTR) {
    }
    close(r->pidfd);
    const struct scenario *s = o.chosen[r->chosen];
    enum said said = nothing_yet;
    if (r->timed_out)
        disagree(r, &said, "still running after %g s", o.timeout);
    else if (!WIFEXITED(status))
        disagree(r, &said, "killed by signal %d, expected status %d", WTERMSIG(status), s->status);
    else if (WEXITSTATUS(status) != s->status)
        disagree(r, &said, "status %d, expected %d", WEXITSTATUS(status), s->status);
    if (!holds_exactly(&r->streams[0], s->out, strlen(s->out)))
        disagree(r, &said, "stdout of %llu bytes, not the %zu expected", (unsigned long long)r->streams[0].bytes,
                 strlen(s->out));
    char mark[256];
    int n = snprintf(mark, sizeof mark, "%s%s.%ld %s\n", CANCELEXIT_STARTED, report_number, r->index + 1, s->name);
    if (!holds_exactly(&r->streams[1], mark, (size_t)n))
        disagree(r, &said, "stderr of %llu bytes, not its start mark alone (%d bytes)",
                 (unsigned long long)r->streams[1].bytes, n);
}

/* --- A thread a job --- */

static atomic_long next_run;
static long total_runs;

static int until(double deadline) {
    double left = (deadline - now()) * 1e3;
    return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : (int)left + 1;
}

/* Waits for the run's host to end, looking at its pipes every tick, reading
 * an eager stream as it comes; then its output to the end. */
static void wait_for(struct run *r) {
    const double limit = r->started + o.timeout;
    while (!r->ended) {
        struct pollfd fds[3] = {{r->pidfd, POLLIN, 0},
                                {r->streams[0].eager ? r->streams[0].fd : -1, POLLIN, 0},
                                {r->streams[1].eager ? r->streams[1].fd : -1, POLLIN, 0}};
        double wake = r->next_look < limit ? r->next_look : limit;
        int ready = poll(fds, 3, until(wake));
        if (ready < 0 && errno != EINTR)
            fail("poll");
        for (int i = 1; i < 3; ++i)
            if (fds[i].revents)
                take(&r->streams[i - 1], fds[i].revents);
        if (fds[0].revents & POLLIN) {
            has_ended(r);
        } else if (now() >= limit) {
            r->timed_out = true;
            has_ended(r);
        } else if (now() >= r->next_look) {
            look(r);
            r->next_look = now() + tick_ms / 1e3;
        }
    }
    while (output_open(r)) {
        struct pollfd fds[2] = {{r->streams[0].fd, POLLIN, 0}, {r->streams[1].fd, POLLIN, 0}};
        int ready = poll(fds, 2, until(r->grace_until));
        if (ready == 0)
            break; /* held open by something that left the group */
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            fail("poll");
        }
        for (int i = 0; i < 2; ++i)
            if (fds[i].revents)
                take(&r->streams[i], fds[i].revents);
    }
}

static void *worker(void *starter) {
    struct starter *s = starter;
    struct run *r = malloc(sizeof *r);
    if (!r)
        fail("memory");
    for (long i; (i = atomic_fetch_add(&next_run, 1)) < total_runs;) {
        start_run(s, r, i);
        wait_for(r);
        finish(r);
    }
    free(r);
    return NULL;
}

/* Every thread's starter made before any run, so that their descriptors
 * are the lowest: the less a child copies of the table. */
static struct starter *make_starters(long n) {
    struct starter *all = calloc((size_t)n, sizeof *all);
    if (!all)
        fail("memory");
    for (long i = 0; i < n; ++i)
        make_starter(&all[i]);
    return all;
}

static void run_on_threads(void) {
    const long jobs = o.jobs < total_runs ? o.jobs : total_runs;
    struct starter *starters = make_starters(jobs);
    pthread_t *threads = calloc((size_t)jobs, sizeof *threads);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    long started = 0;
    for (; threads && started < jobs; ++started)
        if ((errno = pthread_create(&threads[started], &attr, worker, &starters[started])) != 0)
            fail("pthread_create");
    for (long i = 0; i < started; ++i)
        pthread_join(threads[i], NULL);
    free(threads);
}

/* --- One poll loop --- */

static void run_in_one_loop(void) {
    const long slots = o.jobs < total_runs ? o.jobs : total_runs;
    struct run *runs = calloc((size_t)slots, sizeof *runs);
    struct pollfd *fds = calloc((size_t)slots * 3, sizeof *fds);
    struct run **of = calloc((size_t)slots * 3, sizeof *of);
    int *which = calloc((size_t)slots * 3, sizeof *which);
    bool *busy = calloc((size_t)slots, sizeof *busy);
    if (!runs || !fds || !of || !which || !busy)
        fail("memory");
    struct starter *s = make_starters(1);
    long next = 0, active = 0;
    for (; next < slots; ++next, ++active) {
        start_run(s, &runs[next], next);
        busy[next] = true;
    }
    while (active > 0) {
        /* What to wait for: each running host's end and its eager streams,
         * each ended one's output; until the nearest look, limit or grace. */
        nfds_t n = 0;
        double wake = now() + 3600;
        for (long k = 0; k < slots; ++k) {
            struct run *r = &runs[k];
            if (!busy[k])
                continue;
            if (!r->ended) {
                fds[n] = (struct pollfd){r->pidfd, POLLIN, 0}, of[n] = r, which[n++] = -1;
                double limit = r->started + o.timeout, next_wake = r->next_look < limit ? r->next_look : limit;
                wake = next_wake < wake ? next_wake : wake;
            } else {
                wake = r->grace_until < wake ? r->grace_until : wake;
            }
            for (int i = 0; i < 2; ++i)
                if (r->streams[i].fd >= 0 && (r->ended || r->streams[i].eager))
                    fds[n] = (struct pollfd){r->streams[i].fd, POLLIN, 0}, of[n] = r, which[n++] = i;
        }
        if (poll(fds, n, until(wake)) < 0 && errno != EINTR)
            fail("poll");
        for (nfds_t i = 0; i < n; ++i) {
            struct run *r = of[i];
            if (!fds[i].revents)
                continue;
            if (which[i] < 0) {
                has_ended(r);
                take_what_is_there(r);
            } else if (r->streams[which[i]].fd == fds[i].fd) {
                take(&r->streams[which[i]], fds[i].revents);
            }
        }
        const double t = now();
        for (long k = 0; k < slots; ++k) {
            struct run *r = &runs[k];
            if (!busy[k])
                continue;
            if (!r->ended && t >= r->started + o.timeout) {
                r->timed_out = true;
                has_ended(r);
            } else if (!r->ended && t >= r->next_look) {
                look(r);
                r->next_look = t + tick_ms / 1e3;
            }
            if (r->ended && (!output_open(r) || t >= r->grace_until)) {
                finish(r);
                if (next < total_runs)
                    start_run(s, r, next++);
                else
                    busy[k] = false, --active;
            }
        }
    }
    free(runs), free(fds), free(of), free(which), free(busy);
}

static double seconds(struct timeval t) { return (double)t.tv_sec + (double)t.tv_usec / 1e6; }

int main(int argc, char **argv) {
    parse_options(argc, argv);
    null_descriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_descriptor < 0)
        fail("/dev/null");
    self = getpid();
    draw_report_number();
    make_commands();
    if (o.isolate)
        make_namespaces();
    total_runs = o.runs * o.chosen_count;
    const double started = now();
    if (o.poll)
        run_in_one_loop();
    else
        run_on_threads();
    const double wall = now() - started;
    struct rusage self, children;
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    printf("%.4f %.4f %.4f %.4f %.4f\n", wall, seconds(self.ru_utime), seconds(self.ru_stime),
           seconds(children.ru_utime), seconds(children.ru_stime));
    const long wrong = atomic_load(&disagreed);
    if (wrong)
        fprintf(stderr, "yardstick: %ld of %ld runs did not agree with the table of scenarios\n", wrong, total_runs);
    return wrong ? 1 : 0;
}
