// Where a run that did not end in time was stuck: every thread of every
// process of the run, as the kernel shows it, and on request a debugger's
// backtraces.
#pragma once

#include "model/diagnosis.h"

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace cancelexit {

// A file read whole (one of /proc's); "" when it cannot be read.
std::string read_whole(const std::string &path);

// What /proc/PID/stat (or a task's) says of a process.
struct task_stat {
    char state = '?';
    pid_t parent = 0, group = 0;
};
bool read_stat(const std::string &path, task_stat &stat);

// The numeric entries of a /proc folder: process or thread ids.
std::vector<std::string> entries_of(const std::string &dir);

// Whether the process's environment holds `mark` ("NAME=VALUE").
bool carries_mark(pid_t pid, const std::string &mark);

// The children of one thread (/proc/TID/task/TID/children), or of every
// thread of a process; where the kernel has no such file, of the process,
// found in all of /proc.
std::vector<pid_t> children_of_thread(pid_t tid);
std::vector<pid_t> children_of(pid_t pid);

// What a process started and is still there, nearest first, at most `most`.
std::vector<pid_t> descendants_of(pid_t pid, size_t most = 4096);

// Every thread of those processes.
std::vector<thread_state> threads_of(const std::vector<pid_t> &processes);

// "read(3, 0x7ffd2c0, 10)" from a task's syscall file, the number named.
std::string call_of(const std::string &syscall_file);

// Each thread on one line, "thread (cancelexit-host): read(3, …) in
// anon_pipe_read", without the numbers that differ from run to run, so that
// runs stuck in the same way read the same. ascii: "..." rather than "…".
std::vector<std::string> summary_lines(const diagnosis &d, bool ascii);

// The debugger's backtraces without its own chatter: each process, thread,
// frame and the fault, at most `most` lines of at most 400 bytes each, then
// how many more lines there were.
std::vector<std::string> backtrace_lines(const diagnosis &d, size_t most);

// gdb's backtrace of every thread of these processes, all by `deadline`;
// those it did not come to by then are "not collected: deadline". False
// with the reason when none could be had.
bool attach_backtraces(const std::vector<pid_t> &processes, std::chrono::steady_clock::time_point deadline,
                       std::string &text, std::string &why);

// NAME and a number drawn now: a tag that what the debugger runs cannot
// print ahead of it.
std::string unforgeable_tag(const std::string &name);

// The emulator or checker the host runs under, by its program's name; ""
// when none.
std::string wrapper_of(const std::vector<std::string> &command);

// What the threads seen are when the host runs under such a wrapper.
std::string note_for_wrapper(const std::vector<std::string> &command);

}  // namespace cancelexit
