/*
 * Finds a run's processes through /proc, notes what each of their threads is blocked in, has gdb
 * add backtraces, and shortens it all to lines a report can show. Process ids from descendants_of
 * can go to threads_of and attach_backtraces; summary_lines and backtrace_lines work later from a
 * filled diagnosis and touch no process. The processes go on living while they are read, so one
 * may end between being listed and being read: its files then give empty text, and the functions
 * here carry on with empty fields. The only state kept between calls is two values fixed at first
 * use, the system call names and whether the kernel lists children.
 */
#include "snapshot.h"

#include "child.h"
#include "release.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <random>
#include <sstream>
#include <unistd.h>

namespace cancelexit {

// --- Reading /proc ---

std::string read_whole(const std::string &path) {
    // Reads until read gives nothing more, since /proc files do not tell their size beforehand. A
    // file that cannot be opened gives the same empty text as an empty one, so callers cannot tell
    // the two apart.
    int f = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string text;
    char buf[4096];
    for (ssize_t n; f >= 0 && (n = read(f, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    if (f >= 0)
        close(f);
    return text;
}

bool carries_mark(pid_t pid, const std::string &mark) {
    std::string environment = read_whole("/proc/" + std::to_string(pid) + "/environ");
    // The environment is a run of NAME=value entries, each ended by a zero byte. The zero put in
    // front lets the first entry match like the others, and the zeros around the mark make it
    // match a whole entry: "A=1" is found neither in "A=12" nor in "BA=1".
    return ('\0' + environment).find('\0' + mark + '\0') != std::string::npos;
}

std::vector<std::string> entries_of(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        // Names that start with 1 to 9 are process or thread ids; this leaves out ".", ".." and
        // entries such as "self". The order is the directory's, so a caller that needs one must
        // sort.
        while (dirent *e = readdir(d))
            if (e->d_name[0] >= '1' && e->d_name[0] <= '9')
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

namespace {

std::vector<pid_t> numbers_in(const std::string &text) {
    std::vector<pid_t> numbers;
    std::istringstream in(text);
    for (pid_t n; in >> n;)
        numbers.push_back(n);
    return numbers;
}

bool kernel_lists_children() {
    // Asked once and kept, as the answer depends on how the kernel was built.
    static const bool lists = access("/proc/thread-self/children", F_OK) == 0;
    return lists;
}

// Without the children files: every process of the machine whose parent is
// `pid`.
std::vector<pid_t> children_found_in_proc(pid_t pid) {
    std::vector<pid_t> children;
    // Reads the stat file of every process for each call, so descendants_of pays for a whole scan
    // per process it visits. The parent in stat is a process, not the thread that forked.
    for (const std::string &name : entries_of("/proc"))
        if (task_stat stat; read_stat("/proc/" + name + "/stat", stat) && stat.parent == pid)
            children.push_back(static_cast<pid_t>(std::atol(name.c_str())));
    return children;
}

}  // namespace

std::vector<pid_t> children_of_thread(pid_t tid) {
    if (!kernel_lists_children())
        return children_found_in_proc(tid);
    const std::string id = std::to_string(tid);
    // /proc/ID opens for a thread's id too, although a listing of /proc shows only processes, so
    // the thread's process need not be known.
    return numbers_in(read_whole("/proc/" + id + "/task/" + id + "/children"));
}

std::vector<pid_t> children_of(pid_t pid) {
    if (!kernel_lists_children())
        return children_found_in_proc(pid);
    std::vector<pid_t> children;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
    // The kernel keeps a child under the thread that forked it, so the children of a process are
    // those of all its threads together.
    for (const std::string &tid : entries_of(tasks))
        for (pid_t child : numbers_in(read_whole(tasks + tid + "/children")))
            children.push_back(child);
    return children;
}

std::vector<pid_t> descendants_of(pid_t pid, size_t most) {
    std::vector<pid_t> found;
    pid_t parent = pid;
    // Breadth first, with found as both the result and the queue: next is the first entry whose
    // children have not been asked for. If 10 has children 11 and 12, and 11 has 13, found grows
    // to 11, 12, then 13, and the loop ends once 13 has been asked. The starting pid is not in the
    // result.
    for (size_t next = 0;; parent = found[next++]) {
        for (pid_t child : children_of(parent))
            if (found.size() < most)
                found.push_back(child);
        // Must come before the loop's step, which reads found[next]. Once most is reached nothing
        // is added, so next catches up and the loop ends.
        if (next == found.size())
            return found;
    }
}

// "PID (NAME) STATE PPID PGRP ...": the name may hold anything but ends at
// the last ')'.
bool read_stat(const std::string &path, task_stat &stat) {
    std::string text = read_whole(path);
    size_t close_paren = text.rfind(')');
    // On false, stat may be partly filled, so callers use it only on true. For "42 (a) b) S 1 42"
    // the scan starts after the second parenthesis and gives S, 1 and 42.
    return close_paren != std::string::npos &&
           std::sscanf(text.c_str() + close_paren + 1, " %c %d %d", &stat.state, &stat.parent, &stat.group) == 3;
}

// --- Naming what the threads do ---

namespace {

const std::map<long, std::string> &syscall_names() {
    static const std::map<long, std::string> names = {
#include "syscall-names.h"
    };
    return names;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Each text must begin with its letter: summary_lines looks at the first character to tell a
// sleeping thread.
std::string state_name(char state) {
    switch (state) {
    case 'R': return "R (running)";
    case 'S': return "S (sleeping)";
    case 'D': return "D (disk sleep)";
    case 'T': return "T (stopped)";
    case 't': return "t (tracing stop)";
    case 'Z': return "Z (zombie)";
    case 'X': return "X (dead)";
    }
    return std::string(1, state);
}

// Small numbers (descriptors, counts, flags) in decimal, addresses as they are.
std::string argument(const std::string &hex) {
    unsigned long long value = std::strtoull(hex.c_str(), nullptr, 16);
    // 0x3 becomes 3 and 0xffff becomes 65535, while 0x10000 and above stay in hexadecimal.
    return value < 65536 ? std::to_string(value) : hex;
}

// The line of a debugger's complaint that says why: the one naming ptrace,
// or else the last.
std::string telling_line(const std::string &text) {
    std::istringstream in(text);
    std::string last;
    for (std::string line; std::getline(in, line);) {
        // The first line that names ptrace wins, so text put earlier by the caller takes
        // precedence.
        if (line.find("ptrace") != std::string::npos)
            return trimmed(line);
        if (!trimmed(line).empty())
            last = trimmed(line);
    }
    return last.empty() ? "it said nothing" : last;
}

// What a futex call does: FUTEX_WAIT and the like, from its second argument.
std::string futex_operation(const std::string &hex) {
    unsigned long op = std::strtoul(hex.c_str(), nullptr, 16);
    static const char *const names[] = {"FUTEX_WAIT", "FUTEX_WAKE", "FUTEX_FD", "FUTEX_REQUEUE",
                                        "FUTEX_CMP_REQUEUE", "FUTEX_WAKE_OP", "FUTEX_LOCK_PI", "FUTEX_UNLOCK_PI",
                                        "FUTEX_TRYLOCK_PI", "FUTEX_WAIT_BITSET", "FUTEX_WAKE_BITSET"};
    // The low seven bits are the command, which indexes names, so that list must keep the kernel's
    // numbering. 0x189 is 256 + 128 + 9: FUTEX_WAIT_BITSET with both flags.
    unsigned long command = op & 0x7f;
    std::string name = command < std::size(names) ? names[command] : std::to_string(command);
    if (op & 128)
        name += "|FUTEX_PRIVATE_FLAG";
    if (op & 256)
        name += "|FUTEX_CLOCK_REALTIME";
    return name;
}

}  // namespace

std::string call_of(const std::string &syscall_file) {
    std::istringstream in(syscall_file);
    std::string number;
    // The file holds "running", or a number followed by arguments in hexadecimal; a negative
    // number means blocked outside a system call. Empty text, from a thread that has ended or may
    // not be read, gives "", which summary_lines shows as "call unknown".
    if (!(in >> number))
        return "";
    if (number == "running")
        return "running";
    long n = std::strtol(number.c_str(), nullptr, 10);
    if (n < 0)
        return "not in a system call";
    auto known = syscall_names().find(n);
    std::string call = known != syscall_names().end() ? known->second : "syscall " + number;
    std::string args;
    std::string arg;
    // Three arguments at most are kept. For a futex call, "0x7f0000001000 0x80 0x2" becomes
    // futex(0x7f0000001000, FUTEX_WAIT|FUTEX_PRIVATE_FLAG, 2).
    for (int i = 0; i < 3 && in >> arg; ++i)
        args += (i ? ", " : "") + (call == "futex" && i == 1 ? futex_operation(arg) : argument(arg));
    return call + "(" + args + ")";
}

std::vector<thread_state> threads_of(const std::vector<pid_t> &processes) {
    std::vector<thread_state> threads;
    for (pid_t pid : processes) {
        const std::string task_dir = "/proc/" + std::to_string(pid) + "/task/";
        std::vector<std::string> tids = entries_of(task_dir);
        // Compared as numbers, since as text "1000" would come before "80".
        std::sort(tids.begin(), tids.end(), [](const std::string &a, const std::string &b) {
            return std::atol(a.c_str()) < std::atol(b.c_str());
        });
        for (const std::string &tid : tids) {
            const std::string dir = task_dir + tid + "/";
            thread_state t;
            t.pid = pid;
            t.tid = static_cast<pid_t>(std::atol(tid.c_str()));
            t.name = trimmed(read_whole(dir + "comm"));
            if (task_stat stat; read_stat(dir + "stat", stat))
                t.state = state_name(stat.state);
            t.wchan = trimmed(read_whole(dir + "wchan"));
            // The kernel writes 0 when it has no wait function to name; cleared, so that the
            // summary leaves out the "in" part.
            if (t.wchan == "0")
                t.wchan.clear();
            t.call = call_of(read_whole(dir + "syscall"));
            threads.push_back(t);
        }
    }
    return threads;
}

// "read(3, …)": the call and its first argument, which for the calls that
// block is what they wait on (a descriptor, a futex, a child).
std::string short_call(const std::string &call, const std::string &more) {
    size_t open_paren = call.find('('), comma = call.find(", ");
    // A call with fewer than two arguments has nothing to cut and is returned whole, as are texts
    // such as "running".
    if (open_paren == std::string::npos || comma == std::string::npos)
        return call;
    if (call.rfind("futex(", 0) == 0) {  // the operation says more than the address
        size_t second = call.find(", ", comma + 2);
        // Without a third argument the rest of the call already ends in its parenthesis, so
        // nothing is added after it.
        return "futex(" + more + ", " +
               call.substr(comma + 2, second == std::string::npos ? std::string::npos : second - comma - 2) +
               (second == std::string::npos ? "" : ", " + more + ")");
    }
    return call.substr(0, comma) + ", " + more + ")";
}

std::vector<std::string> summary_lines(const diagnosis &d, bool ascii) {
    const std::string more = ascii ? "..." : "…";
    std::vector<std::string> lines;
    if (!d.note.empty())
        lines.push_back(d.note);
    // Processes are numbered from 1 in the order they first appear among the threads, and the
    // number is shown only when there are several.
    std::vector<pid_t> processes;
    for (const thread_state &t : d.threads)
        if (std::find(processes.begin(), processes.end(), t.pid) == processes.end())
            processes.push_back(t.pid);
    for (const thread_state &t : d.threads) {
        std::string who = t.tid == t.pid ? "main" : "thread";
        if (processes.size() > 1)
            who = "process " + std::to_string(std::find(processes.begin(), processes.end(), t.pid) - processes.begin() + 1) +
                  " " + who;
        std::string line = who + " (" + t.name + "): " + (t.call.empty() ? "call unknown" : short_call(t.call, more));
        if (!t.wchan.empty())
            line += " in " + t.wchan;
        // Sleeping is what a blocked thread is expected to do, so only other states are worth the
        // space.
        if (!t.state.empty() && t.state[0] != 'S')
            line += ", " + t.state;
        lines.push_back(line);
    }
    if (!d.why_no_backtrace.empty())
        lines.push_back("no backtrace: " + d.why_no_backtrace);
    // A crash's fault and the frames where it happened; the backtraces of
    // every thread of a hang are too long for a table.
    std::istringstream backtrace(d.backtrace);
    int frames = 0;
    // Frames count only when there are no threads, so for a hang the whole text is searched for
    // fault lines. For a crash the loop stops after four frames, and a fault line is seen only if
    // it comes before the fourth.
    for (std::string line; std::getline(backtrace, line) && frames < 4;)
        if (line.rfind("the fault: ", 0) == 0)
            lines.push_back(line);
        else if (d.threads.empty() && line.rfind('#', 0) == 0 && ++frames)
            lines.push_back(line);
    return lines;
}

std::vector<std::string> backtrace_lines(const diagnosis &d, size_t most) {
    constexpr size_t longest = 400;
    std::vector<std::string> lines;
    size_t more = 0;
    std::istringstream in(d.backtrace);
    for (std::string line; std::getline(in, line);) {
        // These prefixes must match what attach_backtraces writes and gdb prints; a line with none
        // of them is dropped without being counted.
        bool telling = line.rfind("process ", 0) == 0 || line.rfind("Thread ", 0) == 0 || line.rfind('#', 0) == 0 ||
                       line.rfind("the fault: ", 0) == 0 || line.rfind("not collected: ", 0) == 0;
        if (!telling)
            continue;
        // The count of what was left out takes a line of its own, so the result can hold most + 1
        // lines.
        if (lines.size() == most) {
            ++more;
            continue;
        }
        if (line.size() > longest)
            line = line.substr(0, longest) + "[... " + std::to_string(line.size() - longest) + " bytes left out]";
        lines.push_back(line);
    }
    if (more)
        lines.push_back("[... " + std::to_string(more) + " more lines: see --json or -f tap]");
    return lines;
}

std::string unforgeable_tag(const std::string &name) {
    std::random_device random;
    // Drawn anew at each call, so that text of the run's own that ends up in the output cannot be
    // prepared to look like the tag.
    return name + "-" + std::to_string(random()) + std::to_string(random());
}

namespace {

// gdb's answer for each process, from the line the tag starts; "" for one
// it did not come to.
std::map<pid_t, std::string> answers_by_process(const std::string &out, const std::string &tag) {
    std::map<pid_t, std::string> answers;
    pid_t current = 0;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // What comes before the first tag belongs to no process and is dropped. After a line of
        // the tag and 123, each line goes to 123 until the next tag.
        if (line.rfind(tag + " ", 0) == 0)
            current = static_cast<pid_t>(std::atol(line.c_str() + tag.size() + 1));
        else if (current)
            answers[current] += line + "\n";
    }
    return answers;
}

}  // namespace

// True when at least one process gave a whole backtrace. The text gets a part for every process
// even when none did, and why is written only on false.
bool attach_backtraces(const std::vector<pid_t> &processes, std::chrono::steady_clock::time_point deadline,
                       std::string &text, std::string &why) {
    if (processes.empty()) {
        why = "no process of the run was left to attach to";
        return false;
    }
    // One debugger for them all, each process attached in turn: a debugger's
    // start is most of what one costs.
    const std::string tag = unforgeable_tag("cancelexit-process");
    std::vector<std::string> gdb = {"gdb", "-nx", "-batch", "-ex", "set pagination off"};
    for (pid_t pid : processes)
        for (const std::string &command : {"echo " + tag + " " + std::to_string(pid) + "\\n", "attach " + std::to_string(pid),
                                           std::string("thread apply all bt"), std::string("detach")})
            gdb.insert(gdb.end(), {"-ex", command});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    child_result r;
    try {
        // A deadline already past gives a negative time left, hence the floor of 1 ms.
        r = run_child(gdb, std::max(left, std::chrono::milliseconds(1)));  // the report's own tool
    } catch (const spawn_error &e) {
        why = "gdb cannot be started (" + std::string(e.what()) + "); install it with: apt-get install gdb";
        return false;
    }
    std::map<pid_t, std::string> answers = answers_by_process(r.out, tag);
    size_t collected = 0;
    for (pid_t pid : processes) {
        const std::string &answer = answers[pid];
        // A frame alone is not enough: a gdb stopped at the deadline may have printed part of a
        // backtrace. Only the detach message, which comes after it, shows that it was finished. A
        // partial answer is still kept in the text, followed by a "not collected" line.
        bool whole = answer.find("#0 ") != std::string::npos && answer.find("detached]") != std::string::npos;
        collected += whole;
        text += "process " + std::to_string(pid) + ":\n" + answer;
        if (!whole)
            text += r.how == ending::timed_out ? "not collected: deadline\n" : "not collected: gdb could not attach\n";
    }
    if (collected == 0) {
        // The 10 s is fixed wording, while the deadline is the caller's: a change to one needs the
        // other.
        why = r.how == ending::timed_out ? "gdb did not finish within the diagnosis's 10 s"
                                         : "gdb could not attach to process " + std::to_string(processes.front()) +
                                               ": " + telling_line(r.err + r.out);
        return false;
    }
    return true;
}

std::string wrapper_of(const std::vector<std::string> &command) {
    size_t at = wrapper_at(command);
    if (at >= command.size())
        return "";
    // Without a slash, rfind gives npos, and adding 1 wraps to 0, which keeps the whole name.
    // "/usr/bin/qemu-aarch64" gives "qemu-aarch64"; a wrapper of another kind gives "".
    std::string wrapper = command[at].substr(command[at].rfind('/') + 1);
    return wrapper.rfind("qemu-", 0) == 0 || wrapper.rfind("valgrind", 0) == 0 ? wrapper : "";
}

std::string note_for_wrapper(const std::vector<std::string> &command) {
    // Under such a wrapper /proc describes the wrapper's process, so without this note its calls
    // would be read as the program's own.
    std::string wrapper = wrapper_of(command);
    if (wrapper.empty())
        return "";
    return "these are " + wrapper + "'s own threads, one for each of the program's; the calls are this machine's, "
           "made on the program's behalf";
}

}  // namespace cancelexit
