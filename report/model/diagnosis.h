// Where a run that did not end in time was stuck, as the report keeps it:
// every thread of every process of the run, and a debugger's backtraces
// when asked for (see running/snapshot.h, which takes it).
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace cancelexit {

struct thread_state {
    pid_t pid = 0, tid = 0;
    std::string name;   // the thread's comm
    std::string state;  // "S (sleeping)", ...
    std::string wchan;  // the kernel function it waits in, or ""
    std::string call;   // "read(3, 0x7ffd2c0, 10)", "running", or "" when unknown
};

struct diagnosis {
    std::vector<thread_state> threads;
    std::string note;       // what the threads are, when not the program's own
    std::string backtrace;  // the debugger's, when asked for and taken
    std::string why_no_backtrace;

    bool empty() const { return threads.empty() && backtrace.empty() && why_no_backtrace.empty(); }
};

}  // namespace cancelexit
