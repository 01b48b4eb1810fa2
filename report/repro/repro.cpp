#include "repro/repro.h"

#include "formats/platform_identity.h"
#include "formats/run_text.h"
#include "formats/sink.h"
#include "judging/judge.h"
#include "judging/judged_runs.h"
#include "repro/sources.h"
#include "repro/new_folder.h"
#include "running/identity.h"
#include "running/release.h"
#include "running/run.h"
#include "text/escape.h"
#include "text/words.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <numeric>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace cancelexit {
namespace {

namespace fs = std::filesystem;

// The compiler, flags and sysroot a platform's host was built with, read
// from its CMake build (the host is BUILD/bin/cancelexit-host).
struct toolchain {
    // The two compilers stand when no build is found, or when it has no record of its own; the
    // flags then stay empty.
    std::string cc = "cc", cxx = "c++", cflags, cxxflags, exe_flags, shared_flags, sysroot;
    std::string from;  // the build it was read from; empty when none was found
};

// A file that cannot be opened gives an empty string, so to the callers a missing file is one in
// which nothing matches.
std::string contents(const fs::path &file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Entries are NAME:TYPE=VALUE, split at the first colon and the first equals sign:
// CMAKE_C_FLAGS:STRING=-O2 -DX=1 gives CMAKE_C_FLAGS the value "-O2 -DX=1". A line without a colon
// before its equals sign is passed over.
std::map<std::string, std::string> cache_of(const fs::path &build) {
    std::map<std::string, std::string> cache;
    std::istringstream in(contents(build / "CMakeCache.txt"));
    for (std::string line; std::getline(in, line);)
        if (size_t colon = line.find(':'), eq = line.find('='); colon < eq && eq != std::string::npos && line[0] != '#')
            cache[line.substr(0, colon)] = line.substr(eq + 1);
    return cache;
}

// CMake's record of the compiler it found: set(CMAKE_C_COMPILER "/usr/bin/cc").
std::string compiler_in(const fs::path &build, const std::string &language) {
    // With an error code, a missing CMakeFiles gives an iterator already at its end instead of an
    // exception, and the empty result leaves the caller its default.
    std::error_code e;
    for (const fs::directory_entry &d : fs::directory_iterator(build / "CMakeFiles", e)) {
        // The record lies one folder down, in a folder whose name is not known here, so each entry
        // is tried; those without the file read as empty.
        std::string text = contents(d.path() / ("CMake" + language + "Compiler.cmake"));
        std::smatch found;
        if (std::regex_search(text, found, std::regex("set\\(CMAKE_" + language + "_COMPILER \"([^\"]+)\"\\)")))
            return found[1];
    }
    return "";
}

toolchain toolchain_of(const platform &p) {
    toolchain t;
    if (p.command.empty())
        return t;
    // The host is the last word of the command, and its build is two folders up:
    // /work/build/bin/cancelexit-host gives /work/build.
    fs::path host = fs::absolute(p.command.back()), build = host.parent_path().parent_path();
    if (!fs::exists(build / "CMakeCache.txt"))
        return t;
    auto cache = cache_of(build);
    // CMake names the flags of a build type in capitals: Release leads to CMAKE_C_FLAGS_RELEASE.
    // Without a type the name ends in an underscore, the lookup gives an empty string, and the
    // common flags stand alone.
    std::string type = cache["CMAKE_BUILD_TYPE"];
    for (char &c : type)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    t.from = build.string();
    // A build without CMake's record of its compilers has the default ones.
    if (std::string cc = compiler_in(build, "C"); !cc.empty())
        t.cc = cc;
    if (std::string cxx = compiler_in(build, "CXX"); !cxx.empty())
        t.cxx = cxx;
    // A space goes in only between two parts that both have text, so an absent part leaves no
    // stray blank in the script's defaults.
    auto both = [](const std::string &a, const std::string &b) { return a.empty() || b.empty() ? a + b : a + " " + b; };
    t.cflags = both(cache["CMAKE_C_FLAGS"], cache["CMAKE_C_FLAGS_" + type]);
    t.cxxflags = both(cache["CMAKE_CXX_FLAGS"], cache["CMAKE_CXX_FLAGS_" + type]);
    t.exe_flags = both(cache["CMAKE_EXE_LINKER_FLAGS"], cache["CMAKE_EXE_LINKER_FLAGS_" + type]);
    t.shared_flags = both(cache["CMAKE_SHARED_LINKER_FLAGS"], cache["CMAKE_SHARED_LINKER_FLAGS_" + type]);
    std::smatch sysroot;
    // The sysroot is taken from the first such flag in the build's commands. It is looked for in
    // build.ninja alone, so a build made by another generator gives none.
    std::string ninja = contents(build / "build.ninja");
    if (std::regex_search(ninja, sysroot, std::regex("--sysroot=(\\S+)")))
        t.sysroot = sysroot[1];
    return t;
}

// The wrapper's words, those naming a file here made absolute, so that
// run.sh works from its own folder.
std::string wrapper_line(const platform &p) {
    std::string line;
    // The last word is the host, which run.sh replaces with its own ./host; a command of the host
    // alone gives an empty line.
    for (size_t i = 0; i + 1 < p.command.size(); ++i) {
        std::string word = p.command[i];
        size_t eq = word.find('=');
        // A file may also follow an equals sign: in /work, --config=tools/x.conf becomes
        // --config=/work/tools/x.conf if that file exists. A command found through PATH stays as
        // it is, unless a file of that name lies in the current folder.
        std::string path = eq == std::string::npos ? word : word.substr(eq + 1);
        if (!path.empty() && path[0] != '/' && path[0] != '-' && fs::exists(path))
            word = (eq == std::string::npos ? "" : word.substr(0, eq + 1)) + fs::absolute(path).lexically_normal().string();
        // The closing space matters: run_script puts ./host straight after this text.
        line += shell_quoted(word) + " ";
    }
    return line;
}

// Text from outside (a path, a host's --about) as one line of a comment or
// of the README: no line end or control byte can leave it.
std::string one_line(const std::string &text) { return escaped(text, ""); }

// The scenario's code, as the probe's hosts run it.
std::string_view code_of(const scenario &s) {
    for (const scenario_code &code : scenario_codes)
        if (code.id == s.id)
            return code.text;
    throw std::logic_error("no code of scenario " + std::string(s.name));
}

// Whether the scenario's code has a call of the module's refused or held
// (see host_services.h): its host needs the interposer.
bool refuses_a_call(const scenario &s) {
    std::string_view code = code_of(s);
    for (std::string_view service : {"refuse_thread_creation(", "refuse_cancellation(", "refuse_join(", "hold_pipes("})
        if (code.find(service) != std::string_view::npos)
            return true;
    return false;
}

// main.c: the scenario's run_ID, on the plain host.
std::string main_source(const scenario &s) {
    const std::string run = "run_" + std::string(s.id);
    return "/* The scenario this reproducer runs: its code in " + std::string(s.id) + ".c, as the probe's hosts run it. */\n"
           "int " + run + "(void);\n\nint main(void) { return " + run + "(); }\n";
}

std::string build_script(const platform &p, const scenario &s) {
    toolchain t = toolchain_of(p);
    std::string sysroot = t.sysroot.empty() ? "" : " --sysroot=" + t.sysroot;
    std::string linked = s.host == host_kind::linked ? " -Wl,--no-as-needed ./libcancelexit.so -Wl,-rpath,'$ORIGIN'" : "";
    return "#!/bin/sh\n"
           "# Builds the module and the host as the platform " + one_line(p.name) + " builds them" +
           (t.from.empty() ? " (its build was not found: this machine's compilers instead)"
                           : ",\n# with the compilers, flags and sysroot of " + one_line(t.from)) +
           ". Any of the variables below can be given instead.\n"
           "set -eu\ncd \"$(dirname \"$0\")\"\n"
           "CC=${CC:-" + shell_quoted(t.cc) + "}\n"
           "CXX=${CXX:-" + shell_quoted(t.cxx) + "}\n"
           "CFLAGS=${CFLAGS:-" + shell_quoted(t.cflags + sysroot) + "}\n"
           "CXXFLAGS=${CXXFLAGS:-" + shell_quoted(t.cxxflags + sysroot) + "}\n"
           "LDFLAGS=${LDFLAGS:-" + shell_quoted(t.exe_flags + sysroot) + "}\n"
           "SHARED_LDFLAGS=${SHARED_LDFLAGS:-" + shell_quoted(t.shared_flags + sysroot) + "}\n"
           "# The module: C++17 against the C library only, no C++ runtime.\n"
           "$CXX $CXXFLAGS -std=c++17 -fPIC -fno-exceptions -fno-rtti -fno-threadsafe-statics "
           "-fasynchronous-unwind-tables -c cancelexit.cpp -o cancelexit.o\n"
           "$CC $CFLAGS -shared -o libcancelexit.so cancelexit.o -Wl,--version-script=exports.map -Wl,--as-needed "
           "-pthread $SHARED_LDFLAGS\n"
           "$CC $CFLAGS -std=gnu11 -o host host.c main.c " + std::string(s.id) + ".c" +
           (refuses_a_call(s) ? " interposer.c" : "") + linked + " -pthread -ldl $LDFLAGS\n";
}

// How many runs run.sh makes unless RUNS says: as many as the report made of
// the cell when they did not all come out alike, else one.
uint64_t default_runs(const seen &saw) { return saw.rate.empty() ? 1 : saw.runs; }

// Each run's verdict a line ("crash signal 11"), then the count of each:
// "crash 7 of 10 (signal 11), pass 3 of 10", or "crash (signal 11)" for one
// run. A wrong stdout is shown as the report shows it, "host output\n", of
// at most 200 bytes. The stderr of the first run that failed, crashed or
// hung is shown, the shell's word on a signal with it.
std::string run_script(const platform &p, const scenario &s, const seen &saw) {
    const std::string runs = std::to_string(default_runs(saw)), status = std::to_string(s.status);
    return "#!/bin/sh\n"
           "# Runs " + std::string(s.name) + " as the report ran it on " + one_line(p.name) + ", RUNS times (" +
           (runs == "1" ? "once by default" : "by default " + runs + ", as the report did") +
           "), and says\n# how often each verdict came: pass, skip, fail, crash or hang. TIMEOUT: the seconds a run may\n"
           "# take. A skip is a run that passed without testing what it tests (the host says why on stderr).\n"
           "cd \"$(dirname \"$0\")\" || exit 2\n"
           "runs=${RUNS:-" + runs + "}\n"
           "# Digits only, their leading zeros dropped, and few enough for the\n"
           "# shell to count to (past its largest number a test is an error).\n"
           "case $runs in '' | *[!0-9]*) runs=0 ;; esac\n"
           "runs=${runs#\"${runs%%[!0]*}\"}\n"
           "if [ -z \"$runs\" ] || [ ${#runs} -gt 18 ]; then\n"
           "    echo \"run.sh: RUNS takes a whole number of runs from 1 to 999999999999999999 (e.g. RUNS=10)\" >&2\n"
           "    exit 2\n"
           "fi\n"
           "printf " + shell_quoted(escaped(s.out, "\\")) + " >expected.txt\n"
           R"(quoted='{ for (i = 1; i <= NF; i++) { b = $i + 0; s = s (b == 10 ? "\\n" : b == 34 || b == 92 ? "\\" sprintf("%c", b) :)"
           R"( b >= 32 && b < 127 ? sprintf("%c", b) : sprintf("\\x%02x", b)) } } END { printf "\"%s\"", s }')"
           "\n"
           "verdicts=\n"
           "shown=\n"
           "n=0\n"
           "while [ \"$n\" -lt \"$runs\" ]; do\n"
           "    n=$((n + 1))\n"
           "    timeout \"${TIMEOUT:-60}\" " + wrapper_line(p) + "./host </dev/null >stdout.txt 2>stderr.txt\n"
           "    status=$?\n"
           "    if [ $status -eq 124 ]; then verdict=hang\n"
           "    elif [ $status -gt 128 ]; then verdict=\"crash signal $((status - 128))\"\n"
           "    elif [ $status -eq " + status + " ] && cmp -s stdout.txt expected.txt; then\n"
           "        untested=$(grep -m 1 -o -e 'the module stayed loaded after dlclose' "
           "-e 'the worker was not seen blocked in read' stderr.txt)\n"
           "        verdict=${untested:+skip $untested}\n"
           "        verdict=${verdict:-pass}\n"
           "    else out=$(od -An -v -tu1 -N 200 stdout.txt | awk \"$quoted\")\n"
           "        [ \"$(wc -c <stdout.txt)\" -le 200 ] || out=\"$out...\"\n"
           "        verdict=\"fail status $status, stdout $out\"\n"
           "    fi\n"
           "    case $verdict in pass | skip*) ;; *) [ -n \"$shown\" ] || { shown=$n; cat stderr.txt >&2; } ;; esac\n"
           "    verdicts=\"$verdicts$verdict\n\"\n"
           "done\n"
           "came=$(printf %s \"$verdicts\" | sort | uniq -c | sort -k1,1nr -k2 | awk -v runs=\"$runs\" '\n"
           "    { count = $1; word = $2; detail = $0; sub(/^ *[0-9]+ +[^ ]+ ?/, \"\", detail)\n"
           "      came = came (NR > 1 ? \", \" : \"\") word (runs > 1 ? \" \" count \" of \" runs : \"\") "
           "(detail == \"\" ? \"\" : \" (\" detail \")\") }\n"
           "    END { print came }')\n"
           "printf '%s: %s (expected status %s)\\n' " + shell_quoted(std::string(s.name) + " on " + p.name) +
           " \"$came\" " + status + "\n"
           "[ -z \"$shown\" ]\n";
}

// "- C library:   glibc 2.36": each part of the identity, "not known" when
// it is not.
std::string identity_lines(const platform &p) {
    std::string lines;
    for (const identity_part &part : identity_parts(p.where)) {
        bool none = (part.label == "emulator" && wrapper_at(p.command) >= p.command.size()) || part.label == "accelerator";  // as it is, here
        lines += "- " + (part.label + ":").append(12 - part.label.size(), ' ') +
                 (!part.value.empty() ? one_line(part.value) : none ? "none" : "not known") + "\n";
    }
    return lines;
}

// "- got:      crash, SIGSEGV, stdout "" (4 of 30 runs)", then the group's
// other lines as the text report has them (where a hung run was, stderr).
std::string got_lines(const seen &saw) {
    std::string got, more;
    std::istringstream in(saw.details);
    for (std::string line; std::getline(in, line);) {
        line.erase(0, line.find_first_not_of(' '));
        if (line.rfind("got:", 0) == 0)
            got = ", " + line.substr(line.find_first_not_of(' ', 4));
        else if (!line.empty() && line.rfind("expected:", 0) != 0 && line.rfind("reason:", 0) != 0)
            more += "- " + line + "\n";
    }
    std::string of_runs =
        saw.runs > 1 ? " (" + std::to_string(saw.alike) + " of " + std::to_string(saw.runs) + " runs)" : "";
    return "- got:      " + saw.verdict + got + of_runs + "\n" +
           (saw.rate.empty() ? "" : "- rate:     " + saw.rate + " of " + std::to_string(saw.runs) + " runs\n") +
           (saw.headline.empty() ? "" : "- headline: " + one_line(saw.headline) + "\n") + more;
}

std::string readme(const platform &p, const scenario &s, const seen &saw) {
    const identity &id = p.where;
    auto or_unknown = [](const std::string &text) { return text.empty() ? std::string("unknown") : one_line(text); };
    std::string command = shell_joined(command_for(p, s));
    uint64_t runs = default_runs(saw);
    return "# cancelexit " + std::string(s.name) + " on " + one_line(p.name) +
           "\n\n"
           "A shared object (`libcancelexit.so`, `cancelexit.cpp`) exports `m`, which starts a\n"
           "worker thread blocked in `read` on a pipe nothing writes to. Its termination\n"
           "function, run as the process ends, cancels the worker, joins it and ends the\n"
           "process with `_exit(0)`; any step that fails writes one line and ends with 1.\n\n"
           "The host: " + std::string(s.description) + ".\nIts code is `" + std::string(s.id) +
           ".c`, as the probe's own host runs it; `host.c` gives what it calls\n(`host_services.h`)" +
           (refuses_a_call(s) ? ", and `interposer.c`\nrefuses or holds the module's call" : "") + ".\n\n" +
           "    sh build.sh && sh run.sh\n\n" +
           (runs > 1 ? "run.sh runs the host " + std::to_string(runs) +
                           " times, as the report did, and says how often each verdict\ncame "
                           "(RUNS=N sh run.sh for N runs).\n\n"
                     : "") +
           "- expected: " + outcome(s.status, s.out) + "\n" + got_lines(saw) +
           "\nThe platform, as the report saw it:\n\n"
           "- name:        " + one_line(p.name) + "\n" +
           "- command:     `" + one_line(command) + "`\n" + identity_lines(p) +
           "- ran on:      " + or_unknown(id.host_name) + ", " + or_unknown(id.architecture) + "\n" +
           "- report:      cancelexit " + or_unknown(id.report_version) + ", " + or_unknown(id.date) + "\n\n" +
           "The host waits until the worker sleeps in `read` (its wait channel, in\n"
           "`/proc/self/task`) before it ends the process, so that the cancellation meets\n"
           "a blocked reader.\n";
}

std::vector<new_file> reproducer_files(const platform &p, const scenario &s, const seen &saw) {
    std::vector<new_file> files = {{"cancelexit.cpp", module_source},
                                   {"exports.map", module_exports},
                                   {"scenarios.h", scenario_table_source},
                                   {"host_services.h", host_services_source},
                                   {"host.c", plain_host_source},
                                   {std::string(s.id) + ".c", std::string(code_of(s))},
                                   {"main.c", main_source(s)},
                                   {"build.sh", build_script(p, s), true},
                                   {"run.sh", run_script(p, s, saw), true},
                                   {"README", readme(p, s, saw)}};
    if (refuses_a_call(s))
        files.push_back({"interposer.c", plain_interposer_source});
    return files;
}

}  // namespace

namespace {

// The reproducer's folder as it is written: "DIR/" is DIR, and ".." the
// folder of its own name, which rename can meet.
fs::path folder_named(const std::string &dir) {
    fs::path to = fs::path(dir).lexically_normal();
    if (!to.has_filename())
        to = to.parent_path();
    if (to.filename() == "..")
        to = fs::absolute(to).lexically_normal();
    return to;
}

}  // namespace

bool write_reproducer(const std::string &dir, const platform &p, const scenario &s, const seen &saw) {
    fs::path to = folder_named(dir);
    std::error_code e;
    if (to.has_parent_path() && (fs::create_directories(to.parent_path(), e), e))
        throw std::runtime_error("cannot make " + to.parent_path().string() + ": " + e.message());
    return write_new_folder(to, reproducer_files(p, s, saw));
}

namespace {

// What the report saw of the finding's first scenario.
seen seen_of(const finding &f, const judged_runs &judged) {
    const verdict_counts &counts = judged.cell(*f.where, *f.scenarios.front());
    uint64_t runs = std::accumulate(counts.begin(), counts.end(), uint64_t(0));
    bool differed = std::count_if(counts.begin(), counts.end(), [](uint64_t n) { return n > 0; }) > 1;
    return {std::string(to_string(f.v)), f.headline, f.details, runs, f.runs_of.front(), differed ? cell(counts) : ""};
}

// DIR/PLATFORM-SCENARIO, or with -2, -3, ... when that is taken.
std::string write_numbered(const std::string &dir, const finding &f, const seen &saw) {
    const std::string name = (fs::path(dir) / (f.where->name + "-" + std::string(f.scenarios.front()->name))).string();
    constexpr int most = 1000;
    for (int n = 1; n <= most; ++n) {
        std::string to = n == 1 ? name : name + "-" + std::to_string(n);
        std::error_code e;
        if (!fs::exists(fs::symlink_status(to, e)) && write_reproducer(to, *f.where, *f.scenarios.front(), saw))
            return to;
    }
    throw std::runtime_error("cannot write a reproducer in " + dir + ": " + name + " and " + std::to_string(most - 1) +
                             " numbered names after it are taken");
}

}  // namespace

void check_reproducers_can_go_in(const std::string &dir) { check_new_folders_can_go_in(dir); }

void write_reproducers(const std::string &dir, const judged_runs &judged) {
    std::error_code e;
    fs::create_directories(dir, e);
    if (e)
        throw std::runtime_error("cannot make " + dir + ": " + e.message());
    // With -v every run is a group: runs alike share one reproducer still.
    std::set<std::tuple<const platform *, const scenario *, verdict, std::string, std::string>> written;
    // An error is the probe's own failure, no platform's, and has none.
    for (const finding &f : judged.findings()) {
        if (f.v == verdict::error || reproduce_of(f).empty())
            continue;
        if (!written.emplace(f.where, f.scenarios.front(), f.v, f.headline_alike, f.details_alike).second)
            continue;
        std::string to = write_numbered(dir, f, seen_of(f, judged));
        std::cerr << "cancelexit: a reproducer of " << escaped(f.where->name, "") << " " << f.scenarios.front()->name
                  << " in " << escaped(to, "") << "\n";
    }
}

namespace {

// A folder a reproducer cannot take the place of: the one the report runs
// in (a shell there would be left in a removed folder; "." cannot be
// renamed over at all) or a mount point. Said before any run.
void refuse_unreplaceable(const std::string &dir, const std::string &instead) {
    struct stat folder, parent;
    // A name that is free, or that is no folder, passes here; write_new_folder deals with it.
    if (stat(dir.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))
        return;
    std::error_code e;
    // equivalent compares the folders themselves, so an absolute path to the current one is caught
    // as well as ".". A mount point shows by a device other than its parent's, and the root by
    // being its own parent.
    const char *what = fs::equivalent(dir, ".", e)                                        ? "the folder the report runs in"
                       : stat((dir + "/..").c_str(), &parent) == 0 &&
                               (parent.st_dev != folder.st_dev || parent.st_ino == folder.st_ino) ? "a mount point"
                                                                                                  : nullptr;
    if (what)
        throw usage_error(escaped(dir) + " is " + what + ", which a reproducer cannot replace: give a new folder in it (e.g. " +
                          shell_quoted((fs::path(dir) / instead).lexically_normal().string()) + ")");
}

// A kernel of a platforms file is booted by scripts/matrix with the report
// in its guest, and among the report's own platforms one that did not run.
void refuse_a_kernel(const options &o, const std::string &name) {
    for (const auto &[kernel, file] : o.kernels)
        if (kernel == name)
            throw usage_error("platform '" + name + "' is a kernel, which scripts/matrix boots with the report in its "
                              "guest: repro runs no guest (cancelexit --platforms " + shell_quoted(file) +
                              " --only " + name + " --prepare gives the command that boots it)");
}

}  // namespace

int reproduce(options o, const std::vector<std::string> &named, const std::atomic<int> &stopped) {
    try {
        const scenario *s = find_scenario(named[1]);
        if (!s)
            throw usage_error("unknown scenario '" + named[1] + "' (see cancelexit --list)");
        refuse_a_kernel(o, named[0]);
        auto p = std::find_if(o.platforms.begin(), o.platforms.end(), [&](const platform &each) { return each.name == named[0]; });
        if (p == o.platforms.end()) {
            throw usage_error("no platform '" + escaped(named[0]) + "' to run (name it with -p " + escaped(named[0]) +
                              "=COMMAND, or give the platforms file that has it with --platforms FILE)");
        }
        if (!p->unavailable.empty())
            throw usage_error("platform '" + named[0] + "' cannot run here: " + escaped(p->unavailable));
        refuse_unreplaceable(named[2], named[0] + "-" + named[1]);
        fs::path to = folder_named(named[2]);
        check_new_folders_can_go_in(to.has_parent_path() ? to.parent_path() : fs::path("."));
        std::vector<platform> one{*p};
        o.platforms = one;
        o.chosen = {s};
        identify(o.platforms, o.timeout);
        check_hosts_start(o.platforms);
        // The first run that did not pass is the one described; the count of
        // each verdict gives the rate when they differ.
        seen saw;
        verdict_counts counts{};
        std::optional<verdict> described;
        run_all(o, judge_of_runs(), [&](const run_record &r) {
            ++counts[static_cast<size_t>(r.judged.verdict)];
            if (!described || (*described == verdict::pass && r.judged.verdict != verdict::pass)) {
                described = r.judged.verdict;
                saw = {std::string(to_string(r.judged.verdict)), r.judged.verdict == verdict::pass ? "" : headline(r),
                        r.judged.verdict == verdict::pass ? "" : details_of(r), 1, 1, ""};
            }
        });
        if (int signal = stopped.load()) {
            cannot_run_because("stopped by " + signal_name(signal) + "; every run was killed and no reproducer written");
            return 128 + signal;
        }
        saw.runs = o.repeat;
        saw.alike = described ? counts[static_cast<size_t>(*described)] : 0;
        if (std::count_if(counts.begin(), counts.end(), [](uint64_t n) { return n > 0; }) > 1)
            saw.rate = cell(counts);
        if (!write_reproducer(named[2], o.platforms.front(), *s, saw))
            throw std::runtime_error(named[2] +
                                     " is taken: a reproducer is written as a new folder, or into an empty one");
        // A line to paste into a shell: its words are quoted for it, and only
        // what a terminal would act on is escaped.
        const std::string paste = "sh " + shell_quoted(named[2] + "/build.sh") + " && sh " + shell_quoted(named[2] + "/run.sh");
        std::cout << "cancelexit: " << named[0] << " " << named[1] << " gave "
                  << (saw.rate.empty() ? saw.verdict : saw.rate) << "; its reproducer is in " << escaped(named[2], "")
                  << " (" << escaped(paste, "") << ")\n";
        return standard_output_written();
    } catch (const std::exception &e) {
        return cannot_run_because(e.what());
    }
}

}  // namespace cancelexit
