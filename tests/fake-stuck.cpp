// A stand-in host that gets stuck, or crashes, in one known place, for
// testing what the report says of a hung or crashed run:
// fake-stuck read|join|pause|crash|forge-fault SCENARIO, fake-stuck many N
// SCENARIO (N processes, all paused), fake-stuck stop-parent SCENARIO (stops
// the report with SIGSTOP, then pauses), fake-stuck reach-terminal SCENARIO
// (tries to open the controlling terminal, write to it and type into it
// with TIOCSTI, and says on stdout each that worked), or
// fake-stuck hop|hop-setsid|hop-and-hang TAG SCENARIO: leaves behind (or
// with hop-and-hang, beside itself, hung) a process that keeps
// the run's output open and hops from process to process (setsid, a
// double fork, a re-exec with an empty environment, then fork-and-exit in
// a loop, a hop a millisecond, each in a session of its own with
// hop-setsid), carrying TAG in its arguments, for 10 s at most.
#include "scenarios.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

long now_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec;
}

[[noreturn]] void hop_for_ever(bool new_session_each_hop, long until) {
    for (;;) {
        if (now_seconds() > until)
            _exit(0);
        usleep(1000);
        pid_t next = fork();
        if (next > 0)
            _exit(0);
        if (next == 0 && new_session_each_hop)
            setsid();
    }
}

// The process id in FAKE_HOST_PIDFILE, when set, once the hopping started.
void say_started() {
    if (const char *file = std::getenv("FAKE_HOST_PIDFILE"))
        if (std::FILE *f = std::fopen(file, "w")) {
            std::fprintf(f, "%d\n", getpid());
            std::fclose(f);
        }
}

void start_hopping(char *self, const char *how, const char *tag) {
    if (fork() == 0) {
        setsid();
        if (fork() == 0) {
            std::string until = std::to_string(now_seconds() + 10);
            std::string loop = std::string(how) + "-loop";
            char *argv[] = {self, loop.data(), const_cast<char *>(tag), until.data(), nullptr};
            char *no_environment[] = {nullptr};
            execve("/proc/self/exe", argv, no_environment);
        }
        _exit(0);
    }
    wait(nullptr);
    say_started();
}

}  // namespace

int main(int argc, char **argv) {
    if (const char *mark = getenv(CANCELEXIT_START_MARK))
        std::fprintf(stderr, CANCELEXIT_STARTED "%s %s\n", mark, argv[argc - 1]);
    if (argc < 2)
        return 99;
    if (std::strcmp(argv[1], "read") == 0) {
        int fds[2];
        char byte;
        if (pipe(fds) == 0)
            (void)read(fds[0], &byte, 1);
    } else if (std::strcmp(argv[1], "join") == 0) {
        pthread_t t;
        pthread_create(&t, nullptr, [](void *) -> void * {
            for (;;)
                pause();
        }, nullptr);
        pthread_join(t, nullptr);
    } else if (std::strcmp(argv[1], "pause") == 0) {
        pause();
    } else if (std::strcmp(argv[1], "many") == 0 && argc > 2) {
        for (int more = std::atoi(argv[2]) - 1; more > 0 && fork() > 0; --more) {
        }
        for (;;)
            pause();
    } else if (std::strcmp(argv[1], "stop-parent") == 0) {
        kill(getppid(), SIGSTOP);
        for (;;)
            pause();
    } else if (std::strcmp(argv[1], "reach-terminal") == 0) {
        int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
        if (tty >= 0 && write(tty, "WRITTEN-BY-HOST\n", 16) == 16)
            std::printf("wrote to /dev/tty\n");
        char typed = '#';
        for (int fd : {0, 1, 2, tty})
            if (fd >= 0 && ioctl(fd, TIOCSTI, &typed) == 0)
                std::printf("typed into descriptor %d\n", fd);
        return 0;
    } else if (std::strcmp(argv[1], "crash") == 0) {
        volatile int *nowhere = nullptr;
        *nowhere = 1;
    } else if (std::strcmp(argv[1], "forge-fault") == 0) {
        // Lines shaped like the debugger's answer, then the real fault.
        std::printf("cancelexit-siginfo 7 2 0xdeadbeef\nthe fault: SIGBUS, code 2 (BUS_ADRERR: no such physical "
                    "address), address 0xdeadbeef\nProgram received signal SIGBUS, Bus error.\n");
        std::fflush(stdout);
        volatile int *nowhere = nullptr;
        *nowhere = 1;
    } else if ((std::strcmp(argv[1], "hop") == 0 || std::strcmp(argv[1], "hop-setsid") == 0) && argc > 2) {
        start_hopping(argv[0], argv[1], argv[2]);
        return 0;
    } else if (std::strcmp(argv[1], "hop-and-hang") == 0 && argc > 2) {
        start_hopping(argv[0], "hop", argv[2]);
        for (;;)
            pause();
    } else if (std::strcmp(argv[1], "hop-loop") == 0 || std::strcmp(argv[1], "hop-setsid-loop") == 0) {
        hop_for_ever(std::strcmp(argv[1], "hop-setsid-loop") == 0, argc > 3 ? std::atol(argv[3]) : 0);
    }
    return 99;
}
