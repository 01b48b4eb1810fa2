#include "running/sandbox.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <random>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cancelexit {
namespace {

sandbox_entry entry;
bool made = false;
pid_t reaper = 0;
char working_directory[PATH_MAX];

// What the reaper says once it is set up: 0 or the errno of the step that
// failed, and its namespaces, opened into the table it shared then.
struct reaper_ready {
    int error = 0;
    int pid_namespace = -1, mount_namespace = -1;
};

// The namespace's own /proc, so that what a host finds there is its own
// namespace's, numbered as it sees them (a checker that lists its threads
// under /proc/self/task and then ptraces them, the host's own look at its
// worker); and a new instance of /dev/pts, where no terminal of the user's
// is. Mounts made here never reach the report's namespace.
int lay_out_mounts() {
    if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        return errno;
    // A machine without /dev/pts has no terminal there to hide.
    if (mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620") != 0 &&
        errno != ENOENT)
        return errno;
    return 0;
}

// The namespace's process ids start at a number drawn for it, not at 2.
// Tools name files after a process's id (valgrind's vgdb pipes in /tmp):
// every report's first hosts had the same few numbers, and two reports at
// once, as different users, broke each other's valgrind runs ("could not
// unlink /tmp/vgdb-pipe-...-to-3-..."). Best effort: without it, the
// numbers start low.
void draw_the_first_process_id(unsigned drawn) {
    char text[32] = {};
    int f = open("/proc/sys/kernel/pid_max", O_RDONLY | O_CLOEXEC);
    long most = 0;
    if (f >= 0 && read(f, text, sizeof text - 1) > 0)
        most = std::strtol(text, nullptr, 10);
    if (f >= 0)
        close(f);
    constexpr long lowest = 1000;
    if (most < 4 * lowest)
        return;
    const long first = lowest + static_cast<long>(drawn % static_cast<unsigned long>(most / 2));
    std::snprintf(text, sizeof text, "%ld", first);
    f = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (f >= 0) {
        if (write(f, text, std::strlen(text)) < 0) {
            // The numbers start low.
        }
        close(f);
    }
}

// Reaps whatever ends in the namespace, for as long as the report is there:
// it is killed when the report ends (PR_SET_PDEATHSIG), and the kernel then
// kills all that is left in the namespace. Its end's signal, blocked, is
// kept for it to read, where an unblocked one would be dropped unseen.
[[noreturn]] void reap_for_ever() {
    sigset_t children;
    sigemptyset(&children);
    sigaddset(&children, SIGCHLD);
    sigprocmask(SIG_BLOCK, &children, nullptr);
    int ended = signalfd(-1, &children, SFD_CLOEXEC);
    for (signalfd_siginfo info;;) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (read(ended, &info, sizeof info) < 0 && errno != EINTR)
            _exit(1);
    }
}

// The first process of the namespace, on a copy of the report's memory,
// sharing its descriptor table until it has a copy of its own.
struct reaper_start {
    int ready;  // where it says how its set-up went
    unsigned drawn;
};

int run_reaper(void *arg) {
    const reaper_start start = *static_cast<reaper_start *>(arg);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    reaper_ready ready;
    ready.error = lay_out_mounts();
    if (ready.error == 0)
        draw_the_first_process_id(start.drawn);
    if (ready.error == 0) {
        ready.pid_namespace = open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
        ready.mount_namespace = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
        if (ready.pid_namespace < 0 || ready.mount_namespace < 0)
            ready.error = errno;
    }
    // A table of its own, before the report reads what it says (and closes
    // the pipe), holding nothing but the pipe's end it writes to: were the
    // report gone before this process asked to be killed with it, nothing
    // would read the pipe any more, and the write fails.
    if (unshare(CLONE_FILES) != 0 && ready.error == 0)
        ready.error = errno;
    if (dup2(start.ready, 0) != 0)
        _exit(1);
    syscall(SYS_close_range, 1, ~0U, 0);
    if (write(0, &ready, sizeof ready) != sizeof ready || ready.error != 0)
        _exit(1);
    close(0);
    reap_for_ever();
}

bool write_file(const char *path, const std::string &text) {
    int f = open(path, O_WRONLY | O_CLOEXEC);
    if (f < 0)
        return false;
    bool written = write(f, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(f);
    return written;
}

// A user namespace of this process's own, in which it may make the others:
// its user and group mapped to themselves, so that it and its hosts are who
// they were. Its own maps are written while it is dumpable, as the kernel
// asks of the process whose maps they are.
bool take_a_user_namespace() {
    const uid_t user = geteuid();
    const gid_t group = getegid();
    if (access("/proc/self/uid_map", F_OK) != 0 || unshare(CLONE_NEWUSER) != 0)
        return false;
    prctl(PR_SET_DUMPABLE, 1);
    bool mapped = write_file("/proc/self/setgroups", "deny") &&
                  write_file("/proc/self/uid_map", std::to_string(user) + " " + std::to_string(user) + " 1") &&
                  write_file("/proc/self/gid_map", std::to_string(group) + " " + std::to_string(group) + " 1");
    prctl(PR_SET_DUMPABLE, 0);
    return mapped;
}

alignas(16) char reaper_stack[64 * 1024];

bool start_reaper() {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return false;
    reaper_start start{ready[1], std::random_device()()};
    pid_t pid = clone(run_reaper, reaper_stack + sizeof reaper_stack, CLONE_NEWPID | CLONE_NEWNS | CLONE_FILES | SIGCHLD,
                      &start);
    reaper_ready said;
    bool up = pid > 0 && read(ready[0], &said, sizeof said) == sizeof said && said.error == 0;
    close(ready[1]);
    close(ready[0]);
    if (!up) {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (said.pid_namespace >= 0)
            close(said.pid_namespace);
        if (said.mount_namespace >= 0)
            close(said.mount_namespace);
        return false;
    }
    reaper = pid;
    entry.pid_namespace = said.pid_namespace;
    entry.mount_namespace = said.mount_namespace;
    entry.working_directory = working_directory;
    return true;
}

}  // namespace

bool make_sandbox() {
    if (made)
        return true;
    // The namespaces hold two or three descriptors for as long as the report runs:
    // under a limit of a few (ulimit -n 8) they are the runs'.
    constexpr rlim_t fewest_descriptors = 64;
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_max < fewest_descriptors)
        return false;
    // And the reaper is a process of the user's, with one more for a moment
    // at each host's start: under a limit of a few (ulimit -u 8), they are
    // the runs' too.
    constexpr rlim_t fewest_processes = 64;
    rlimit processes{};
    if (geteuid() != 0 && (getrlimit(RLIMIT_NPROC, &processes) != 0 || processes.rlim_cur < fewest_processes))
        return false;
    if (!getcwd(working_directory, sizeof working_directory))
        return false;
    const bool own_user_namespace = geteuid() != 0;
    if (own_user_namespace && !take_a_user_namespace())
        return false;
    made = start_reaper();
    // Root's threads may enter the hosts' PID namespace for a host's start
    // and leave it again; another user's could not leave it (see spawn.cpp).
    if (made && !own_user_namespace)
        entry.own_pid_namespace = open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
    return made;
}

const sandbox_entry *sandbox() { return made ? &entry : nullptr; }

pid_t sandbox_reaper() { return reaper; }

void keep_out_of_reach() { prctl(PR_SET_DUMPABLE, 0); }

void drop_reaching_capabilities() {
    constexpr int reaching[] = {CAP_SYS_PTRACE, CAP_KILL,   CAP_SYS_ADMIN, CAP_SYS_MODULE,
                                CAP_SYS_RAWIO,  CAP_PERFMON, CAP_BPF};
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    bool known = syscall(SYS_capget, &header, data) == 0;
    for (int cap : reaching) {
        prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
        const unsigned word = static_cast<unsigned>(cap) / 32, bit = 1u << (static_cast<unsigned>(cap) % 32);
        data[word].effective &= ~bit;
        data[word].permitted &= ~bit;
        data[word].inheritable &= ~bit;
    }
    if (known)
        syscall(SYS_capset, &header, data);
}

}  // namespace cancelexit
