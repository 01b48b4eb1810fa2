/* starts: times whole commands from their start to their end, in
 * interleaved rounds, for make bench's start-up figures
 * (scripts/bench-report).
 *
 *   starts ROUNDS COMMAND...
 *
 * Each COMMAND is one argument, its words separated by spaces; leading
 * NAME=VALUE words are set in its environment. Each round runs every
 * command once, one after the other, their order turned by one each round;
 * standard input, output and error /dev/null. Prints a line a run:
 * "ROUND COMMAND WALL_US CPU_US STATUS", COMMAND its number from 1, CPU its
 * own and its children's (wait4).
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

struct command {
    char **argv, **envp;
};

static struct command parse(char *text) {
    size_t environ_count = 0, words = 1;
    while (environ[environ_count])
        ++environ_count;
    for (const char *c = text; *c; ++c)
        words += *c == ' ';
    struct command c = {calloc(words + 1, sizeof(char *)), calloc(environ_count + words + 1, sizeof(char *))};
    if (!c.argv || !c.envp) {
        perror("starts");
        exit(2);
    }
    size_t a = 0, e = 0;
    for (char *word = strtok(text, " "); word; word = strtok(NULL, " "))
        if (a == 0 && strchr(word, '=') && word[0] != '/' && word[0] != '=')
            c.envp[e++] = word;
        else
            c.argv[a++] = word;
    if (a == 0) {
        fprintf(stderr, "starts: a command without a program\n");
        exit(2);
    }
    memcpy(c.envp + e, environ, environ_count * sizeof(char *));
    return c;
}

static double microseconds(struct timeval t) { return (double)t.tv_sec * 1e6 + (double)t.tv_usec; }

int main(int argc, char **argv) {
    if (argc < 3 || atoi(argv[1]) < 1) {
        fprintf(stderr, "usage: starts ROUNDS COMMAND...\n");
        return 2;
    }
    const int rounds = atoi(argv[1]), n = argc - 2;
    struct command *commands = calloc((size_t)n, sizeof *commands);
    for (int i = 0; commands && i < n; ++i)
        commands[i] = parse(argv[i + 2]);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    for (int fd = 0; fd < 3; ++fd)
        posix_spawn_file_actions_addopen(&quiet, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
    for (int round = 1; round <= rounds; ++round)
        for (int k = 0; k < n; ++k) {
            const int i = (k + round - 1) % n;
            struct timespec a, b;
            clock_gettime(CLOCK_MONOTONIC, &a);
            pid_t pid;
            int failed = posix_spawnp(&pid, commands[i].argv[0], &quiet, NULL, commands[i].argv, commands[i].envp);
            if (failed) {
                fprintf(stderr, "starts: cannot start %s: %s\n", commands[i].argv[0], strerror(failed));
                return 2;
            }
            int status;
            struct rusage used;
            while (wait4(pid, &status, 0, &used) < 0) {
            }
            clock_gettime(CLOCK_MONOTONIC, &b);
            const double wall = (double)(b.tv_sec - a.tv_sec) * 1e6 + (double)(b.tv_nsec - a.tv_nsec) / 1e3;
            printf("%d %d %.1f %.1f %d\n", round, i + 1, wall, microseconds(used.ru_utime) + microseconds(used.ru_stime),
                   WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
    return 0;
}
