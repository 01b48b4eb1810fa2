#include "repro.h"

#include "escape.h"
#include "host-source.h"
#include "module-source.h"
#include "options.h"
#include "sink.h"
#include "tally.h"
#include "words.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>

namespace cancelexit {
namespace {

namespace fs = std::filesystem;

// The compiler, flags and sysroot a platform's host was built with, read
// from its CMake build (the host is BUILD/bin/cancelexit-host).
struct toolchain {
    std::string cc = "cc", cxx = "c++", cflags, cxxflags, exe_flags, shared_flags, sysroot;
    std::string from;  // the build it was read from; empty when none was found
};

std::string contents(const fs::path &file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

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
    std::error_code e;
    for (const fs::directory_entry &d : fs::directory_iterator(build / "CMakeFiles", e)) {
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
    fs::path host = fs::absolute(p.command.back()), build = host.parent_path().parent_path();
    if (!fs::exists(build / "CMakeCache.txt"))
        return t;
    auto cache = cache_of(build);
    std::string type = cache["CMAKE_BUILD_TYPE"];
    for (char &c : type)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    t.from = build.string();
    t.cc = compiler_in(build, "C");
    t.cxx = compiler_in(build, "CXX");
    auto both = [](const std::string &a, const std::string &b) { return a.empty() || b.empty() ? a + b : a + " " + b; };
    t.cflags = both(cache["CMAKE_C_FLAGS"], cache["CMAKE_C_FLAGS_" + type]);
    t.cxxflags = both(cache["CMAKE_CXX_FLAGS"], cache["CMAKE_CXX_FLAGS_" + type]);
    t.exe_flags = cache["CMAKE_EXE_LINKER_FLAGS"];
    t.shared_flags = cache["CMAKE_SHARED_LINKER_FLAGS"];
    std::smatch sysroot;
    std::string ninja = contents(build / "build.ninja");
    if (std::regex_search(ninja, sysroot, std::regex("--sysroot=(\\S+)")))
        t.sysroot = sysroot[1];
    return t;
}

// The wrapper's words, those naming a file here made absolute, so that
// run.sh works from its own folder.
std::string wrapper_line(const platform &p) {
    std::string line;
    for (size_t i = 0; i + 1 < p.command.size(); ++i) {
        std::string word = p.command[i];
        size_t eq = word.find('=');
        std::string path = eq == std::string::npos ? word : word.substr(eq + 1);
        if (!path.empty() && path[0] != '/' && path[0] != '-' && fs::exists(path))
            word = (eq == std::string::npos ? "" : word.substr(0, eq + 1)) + fs::absolute(path).lexically_normal().string();
        line += shell_quoted(word) + " ";
    }
    return line;
}

std::string build_script(const platform &p, const scenario &s) {
    toolchain t = toolchain_of(p);
    std::string sysroot = t.sysroot.empty() ? "" : " --sysroot=" + t.sysroot;
    std::string linked = s.host == host_kind::linked ? " -Wl,--no-as-needed ./libcancelexit.so -Wl,-rpath,'$ORIGIN'" : "";
    return "#!/bin/sh\n"
           "# Builds the module and the host as the platform " + p.name + " builds them" +
           (t.from.empty() ? " (its build was not found: this machine's compilers instead)"
                           : ",\n# with the compilers, flags and sysroot of " + t.from) +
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
           "$CC $CFLAGS -std=gnu11 -o host host.c" + linked + " -pthread -ldl $LDFLAGS\n";
}

std::string run_script(const platform &p, const scenario &s) {
    return "#!/bin/sh\n"
           "# Runs " + std::string(s.name) + " as the report ran it on " + p.name +
           " and says what came: pass, fail, crash or hang.\n"
           "cd \"$(dirname \"$0\")\"\n"
           "timeout \"${TIMEOUT:-60}\" " + wrapper_line(p) + "./host </dev/null >stdout.txt\n"
           "status=$?\n"
           "printf " + shell_quoted(escaped(s.out, "\\")) + " >expected.txt\n"
           "if [ $status -eq 124 ]; then verdict=hang\n"
           "elif [ $status -gt 128 ]; then verdict=\"crash (signal $((status - 128)))\"\n"
           "elif [ $status -eq " + std::to_string(s.status) + " ] && cmp -s stdout.txt expected.txt; then verdict=pass\n"
           "else verdict=\"fail (status $status, stdout $(od -An -c stdout.txt | tr -s ' '))\"\nfi\n"
           "echo \"" + std::string(s.name) + " on " + p.name + ": $verdict (expected status " + std::to_string(s.status) +
           ")\"\n[ \"$verdict\" = pass ]\n";
}

std::string readme(const platform &p, const scenario &s, const seen &what) {
    const identity &id = p.where;
    auto or_unknown = [](const std::string &text) { return text.empty() ? std::string("unknown") : text; };
    std::string command = shell_joined(command_for(p, s));
    return "# cancelexit " + std::string(s.name) + " on " + p.name +
           "\n\n"
           "A shared object (`libcancelexit.so`, `cancelexit.cpp`) exports `m`, which starts a\n"
           "worker thread blocked in `read` on a pipe nothing writes to. Its termination\n"
           "function, run as the process ends, cancels the worker, joins it and ends the\n"
           "process with `_exit(0)`; any step that fails writes one line and ends with 1.\n\n"
           "The host (`host.c`): " + std::string(s.what) + ".\n\n" +
           "    sh build.sh && sh run.sh\n\n"
           "- expected: " + outcome(s.status, s.out) + "\n" +
           "- got:      " + what.verdict + (what.got.empty() ? "" : ", " + what.got) + "\n" +
           (what.headline.empty() ? "" : "- headline: " + what.headline + "\n") +
           "\nThe platform, as the report saw it:\n\n"
           "- name:      " + p.name + "\n" +
           "- command:   `" + command + "`\n" +
           "- C library: " + or_unknown(id.c_library) + ", machine: " + or_unknown(id.machine) + "\n" +
           "- ran on:    " + or_unknown(id.host_name) + ", kernel " + or_unknown(id.kernel) + ", " +
           or_unknown(id.architecture) + "\n" +
           "- report:    cancelexit " + or_unknown(id.report_version) + ", " + or_unknown(id.date) + "\n\n" +
           "The host waits until the worker sleeps in `read` (its wait channel, in\n"
           "`/proc/self/task`) before it ends the process, so that the cancellation meets\n"
           "a blocked reader.\n";
}

void write_file(const fs::path &file, const std::string &text, bool executable = false) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
    if (executable)
        fs::permissions(file, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::add);
}

}  // namespace

void write_reproducer(const std::string &dir, const platform &p, const scenario &s, const seen &what) {
    std::error_code e;
    fs::create_directories(dir, e);
    if (e)
        throw std::runtime_error("cannot make " + dir + ": " + e.message());
    fs::path to(dir);
    write_file(to / "cancelexit.cpp", module_source);
    write_file(to / "exports.map", module_exports);
    write_file(to / "host.c", host_source(s));
    write_file(to / "build.sh", build_script(p, s), true);
    write_file(to / "run.sh", run_script(p, s), true);
    write_file(to / "README", readme(p, s, what));
}

void write_reproducers(const std::string &dir, const tally &t) {
    for (const finding &f : t.findings()) {
        bool failed = f.v == verdict::fail || f.v == verdict::hang || f.v == verdict::crash;
        if (!failed || f.reproduce().empty())
            continue;
        const scenario &s = *f.what.front();
        std::string to = dir + "/" + f.where->name + "-" + std::string(s.name);
        write_reproducer(to, *f.where, s, {std::string(to_string(f.v)), f.headline, f.reason});
        std::cerr << "cancelexit: a reproducer of " << f.where->name << " " << s.name << " in " << to << "\n";
    }
}

int repro_main(const std::vector<std::string> &args) {
    try {
        auto [o, named] = parse_command(command::repro, args, std::getenv("CANCELEXIT_TIMEOUT_FACTOR"));
        if (o.help) {
            write_help(std::cout, command::repro);
            return all_held;
        }
        if (named.size() != 3)
            throw usage_error("repro takes PLATFORM SCENARIO DIR (e.g. cancelexit repro -p qemu='qemu-x86_64 "
                              "build/bin/cancelexit-host' qemu return build/repro)");
        const scenario *s = find_scenario(named[1]);
        if (!s)
            throw usage_error("unknown scenario '" + named[1] + "' (see cancelexit --list)");
        auto p = std::find_if(o.platforms.begin(), o.platforms.end(), [&](const platform &each) { return each.name == named[0]; });
        if (p == o.platforms.end() || !p->unavailable.empty())
            throw usage_error("no platform '" + named[0] + "' to run (name it with -p " + named[0] + "=COMMAND)");
        std::vector<platform> one{*p};
        o.platforms = one;
        o.chosen = {s};
        o.repeat = 1;
        identify(o.platforms, o.timeout);
        seen what;
        check_hosts_start(o.platforms);
        run_all(o, [&](const run_record &r) {
            what = {std::string(to_string(r.verdict.what)), r.verdict.what == verdict::pass ? "" : headline(r),
                    r.verdict.reason};
        });
        write_reproducer(named[2], o.platforms.front(), *s, what);
        std::cout << "cancelexit: " << named[0] << " " << named[1] << " gave " << what.verdict << "; its reproducer is in "
                  << named[2] << " (sh " << named[2] << "/build.sh && sh " << named[2] << "/run.sh)\n";
        return all_held;
    } catch (const std::exception &e) {
        return fail(e.what());
    }
}

}  // namespace cancelexit
