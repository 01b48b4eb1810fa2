/*
 * Turns command-line arguments into options, checks that the platforms can be started, runs the
 * scenarios on them in parallel and reduces the verdicts to an exit status. Bad arguments surface
 * as usage_error and hosts that cannot start as spawn_error. Records are laid out in full before
 * any thread starts, and each worker fills in the ones it claims, so their order does not depend
 * on which run ends first. They hold pointers into the options, which must therefore outlive them
 * and keep their platforms in place.
 */
#include "report.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <sys/utsname.h>

namespace cancelexit {
namespace {

std::string directory_of_this_program() {
    char path[4096];
    // readlink does not add a terminating null, so the string below is built from the returned
    // length. If the link cannot be read, the current directory is used.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    std::string p(path, static_cast<size_t>(n));
    return p.substr(0, p.rfind('/'));
}

// Splits on whitespace alone; quotes and backslashes mean nothing here, so a path with a space in
// it becomes two words.
std::vector<std::string> words(const std::string &command) {
    std::vector<std::string> out;
    std::istringstream in(command);
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

std::optional<double> positive_number(std::string_view text) {
    double value = 0;
    // Parsing has to reach the end of the text, so "5s" is refused instead of being read as 5.
    // Writing the test as !(value > 0) also turns away NaN, which value <= 0 would let through.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !(value > 0))
        return std::nullopt;
    return value;
}

std::optional<unsigned> positive_whole(std::string_view text) {
    unsigned value = 0;
    // from_chars takes no minus sign for an unsigned type and reports a value too large for it, so
    // "-4" and an overflowing number are both refused instead of wrapping.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0)
        return std::nullopt;
    return value;
}

// NAME=VALUE, both non-empty.
std::optional<std::pair<std::string, std::string>> named(const std::string &text) {
    // Only the first '=' separates, so "vg=env A=1 host" gives the name "vg" and the value "env
    // A=1 host".
    size_t eq = text.find('=');
    if (eq == 0 || eq == std::string::npos || eq + 1 == text.size())
        return std::nullopt;
    return std::pair{text.substr(0, eq), text.substr(eq + 1)};
}

// Appends to what is already chosen, so "-s return -s unload" selects the same scenarios as "-s
// return,unload".
void choose_scenarios(options &o, const std::string &list) {
    std::istringstream in(list);
    for (std::string name; std::getline(in, name, ',');) {
        const scenario *s = find_scenario(name);
        if (!s)
            throw usage_error("unknown scenario '" + name + "' (see cancelexit --list)");
        o.chosen.push_back(s);
    }
    if (o.chosen.empty())
        throw usage_error("--scenario takes scenario names (e.g. -s return,unload)");
}

// Both --platform and --unavailable add through here, so a name is refused twice even when one use
// is of each kind; reports tell platforms apart by name alone.
void add_platform(options &o, platform p) {
    for (const platform &known : o.platforms)
        if (known.name == p.name)
            throw usage_error("platform '" + p.name + "' is named twice");
    o.platforms.push_back(std::move(p));
}

bool executable(const std::string &path) { return access(path.c_str(), X_OK) == 0; }

bool found_in_path(const std::string &program) {
    // As in a shell, a name with a slash is taken as a path and PATH is not searched.
    if (program.find('/') != std::string::npos)
        return executable(program);
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    // An empty entry in PATH stands for the current directory.
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (executable((dir.empty() ? "." : dir) + "/" + program))
            return true;
    return false;
}

}  // namespace

platform native_platform() {
    char libc[64] = "";
    // confstr returns 0 when it has no value for the name, and the buffer is then passed over for
    // plain "libc".
    std::string name = confstr(_CS_GNU_LIBC_VERSION, libc, sizeof libc) > 0 ? libc : "libc";
    for (char &c : name)
        if (c == ' ')
            c = '-';
    // Zeroed first, so that machine.machine is an empty string, not garbage, if uname fails.
    utsname machine{};
    uname(&machine);
    return {name + "-" + machine.machine, {directory_of_this_program() + "/cancelexit-host"}, ""};
}

options parse_options(const std::vector<std::string> &args, const char *timeout_factor) {
    options o;
    // sysconf may return -1, which as an unsigned would ask for billions of jobs; the floor of 1
    // prevents that.
    o.jobs = static_cast<unsigned>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    double seconds = 10;
    bool platforms_named = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::optional<std::string> attached;
        // Separates a value written in the same argument: "--timeout=5" is cut at its first '='
        // and "-t5" after its letter, both leaving the option in arg and "5" in attached. Since
        // the rest of a short option counts as its value, flags cannot be bundled: "-lh" is -l
        // with the value "h", which flag() refuses.
        if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
            attached = arg.substr(arg.find('=') + 1);
            arg = arg.substr(0, arg.find('='));
        } else if (arg.size() > 2 && arg[0] == '-' && arg[1] != '-') {
            attached = arg.substr(2);
            arg = arg.substr(0, 2);
        }
        auto is = [&](const char *shorter, const char *longer) { return arg == shorter || arg == longer; };
        // Moves i past the following argument when it takes that as the value, so call it once for
        // each option. The argument is taken even if it begins with a dash: "-t -5" fails as a bad
        // number, not as a missing value.
        auto value = [&](const char *example) -> std::string {
            if (attached)
                return *attached;
            if (i + 1 >= args.size())
                throw usage_error(arg + " needs a value (e.g. " + example + ")");
            return args[++i];
        };
        auto flag = [&]() {
            if (attached)
                throw usage_error(arg + " takes no value");
            return true;
        };
        if (is("-p", "--platform")) {
            auto p = named(value("-p valgrind='valgrind -q build/bin/cancelexit-host'"));
            if (!p || words(p->second).empty())
                throw usage_error("--platform takes NAME=COMMAND (e.g. -p valgrind='valgrind -q build/bin/cancelexit-host')");
            add_platform(o, {p->first, words(p->second), ""});
            platforms_named = true;
        } else if (is("-u", "--unavailable")) {
            auto p = named(value("-u musl='apt-get install musl-tools'"));
            if (!p)
                throw usage_error("--unavailable takes NAME=REASON (e.g. -u musl='apt-get install musl-tools')");
            // The empty command and non-empty reason mark a platform that cannot run; named() has
            // already refused an empty reason, which would make it look available.
            add_platform(o, {p->first, {}, p->second});
            platforms_named = true;
        } else if (is("-s", "--scenario")) {
            choose_scenarios(o, value("-s return,unload"));
        } else if (is("-t", "--timeout")) {
            auto t = positive_number(value("-t 5"));
            if (!t)
                throw usage_error("--timeout takes a number of seconds (e.g. -t 5)");
            seconds = *t;
        } else if (is("-j", "--jobs")) {
            auto j = positive_whole(value("-j 4"));
            if (!j)
                throw usage_error("--jobs takes a positive whole number (e.g. -j 4)");
            o.jobs = *j;
        } else if (is("-r", "--repeat")) {
            auto r = positive_whole(value("-r 200"));
            if (!r)
                throw usage_error("--repeat takes a positive whole number (e.g. -r 200)");
            o.repeat = *r;
        } else if (is("-f", "--format")) {
            std::string f = value("-f json");
            if (f == "text")
                o.output = format::text;
            else if (f == "json")
                o.output = format::json;
            else if (f == "tap")
                o.output = format::tap;
            else if (f == "markdown")
                o.output = format::markdown;
            else
                throw usage_error("--format takes text, json, tap or markdown (e.g. -f json)");
        } else if (arg == "--json") {
            o.json_file = value("--json build/matrix.json");
        } else if (is("-l", "--list")) {
            o.list = flag();
        } else if (is("-h", "--help")) {
            o.help = flag();
        } else if (arg == "--version") {
            o.version = flag();
        } else if (arg.size() > 1 && arg[0] == '-') {
            throw usage_error("unknown option " + arg + " (see cancelexit --help)");
        } else {
            throw usage_error("unexpected argument '" + arg + "' (see cancelexit --help)");
        }
    }
    // Applied after the loop, so it scales the final limit wherever -t stood: "-t 5" with a factor
    // of 3 gives 15000 ms, and the default of 10 gives 30000 ms.
    if (timeout_factor) {
        auto factor = positive_number(timeout_factor);
        if (!factor)
            throw usage_error("CANCELEXIT_TIMEOUT_FACTOR takes a positive number (e.g. CANCELEXIT_TIMEOUT_FACTOR=3)");
        seconds *= *factor;
    }
    o.timeout = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    // An --unavailable platform counts as named too, so giving only those leaves the native
    // platform out.
    if (!platforms_named)
        o.platforms.push_back(native_platform());
    if (o.chosen.empty())
        for (const scenario &s : scenarios)
            o.chosen.push_back(&s);
    return o;
}

// Looks for missing programs before any scenario runs. For "valgrind -q build/bin/cancelexit-host"
// it checks the first word through PATH and the last as a path; a last word without a slash is not
// checked.
void check_hosts_start(const std::vector<platform> &platforms) {
    for (const platform &p : platforms) {
        // Must come before front() and back(), since an unavailable platform has an empty command.
        if (!p.unavailable.empty())
            continue;
        const std::string &program = p.command.front(), &host = p.command.back();
        if (!found_in_path(program))
            throw spawn_error("cannot start platform '" + p.name + "': " + program + " is not an executable file");
        if (p.command.size() > 1 && host.find('/') != std::string::npos && !executable(host))
            throw spawn_error("cannot start platform '" + p.name + "': " + host + " is not an executable file");
    }
}

// Needs a platform with a command, as it replaces the last word. A scenario of the loaded kind
// uses the host with the suffix when that file is executable and otherwise falls back to the plain
// host; the scenario's name goes last.
std::vector<std::string> command_for(const platform &p, const scenario &s) {
    std::vector<std::string> argv = p.command;
    if (s.host == host_kind::loaded && executable(argv.back() + CANCELEXIT_LOADED_HOST_SUFFIX))
        argv.back() += CANCELEXIT_LOADED_HOST_SUFFIX;
    argv.emplace_back(s.name);
    return argv;
}

std::vector<run_record> run_all(const options &o, const std::function<void(size_t, size_t)> &progress) {
    std::vector<run_record> records;
    // An unavailable platform gets one record for each scenario, already holding its skip verdict
    // and reason, whatever the repeat count. With 3 scenarios and 4 repeats, one available and one
    // unavailable platform make 12 + 3 = 15 records.
    for (const platform &p : o.platforms)
        for (const scenario *s : o.chosen)
            for (unsigned run = 1; run <= (p.unavailable.empty() ? o.repeat : 1); ++run)
                records.push_back({&p, s, run, {}, {verdict::skip, p.unavailable}, p.unavailable.empty()});

    // The next record to claim. The atomic increment hands each index to one worker, so records
    // are filled in without a lock; the vector must not grow once workers hold references into it.
    std::atomic<size_t> next{0};
    size_t done = 0;
    std::mutex lock;
    std::exception_ptr failure;
    auto work = [&] {
        for (size_t i; (i = next++) < records.size();) {
            run_record &r = records[i];
            if (r.ran) {
                try {
                    r.result = run_child(command_for(*r.where, *r.what), o.timeout);
                } catch (const spawn_error &e) {
                    std::lock_guard held(lock);
                    // Only the first failure is kept, with the platform's name added. Moving next
                    // to the end stops further claims, while runs already claimed by other workers
                    // still finish.
                    if (!failure)
                        failure = std::make_exception_ptr(spawn_error("platform '" + r.where->name + "': " + e.what()));
                    next = records.size();
                    return;
                }
                r.verdict = judge(*r.what, r.result);
            }
            std::lock_guard held(lock);  // so that progress sees the counts in order
            ++done;
            if (progress)
                progress(done, records.size());
        }
    };
    {
        // The inner block matters: leaving it joins the threads, so failure and the records are
        // read only after the last worker is done. No more threads are started than there are
        // records.
        std::vector<std::jthread> workers;
        for (unsigned j = 0; j < std::min<size_t>(o.jobs, records.size()); ++j)
            workers.emplace_back(work);
    }
    if (failure)
        std::rethrow_exception(failure);
    return records;
}

// An error outranks a failure wherever it stands in the list, so it returns at once while a
// failure only sets the status and lets the search go on.
int exit_status(const std::vector<run_record> &records) {
    int status = all_held;
    for (const run_record &r : records)
        if (r.verdict.what == verdict::error)
            return cannot_run;
        else if (r.verdict.what != verdict::pass && r.verdict.what != verdict::skip)
            status = some_failed;
    return status;
}

}  // namespace cancelexit
