#include "report.h"

#include "release.h"

#include <ctime>
#include <sstream>
#include <system_error>
#include <sys/utsname.h>
#include <thread>

namespace cancelexit {
namespace {

// "c-library: glibc 2.36", "machine: aarch64" and "compiler: gcc 12.2.0",
// as the host prints them.
void read_about(const std::string &text, identity &id) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("c-library: ", 0) == 0)
            id.c_library = line.substr(11);
        else if (line.rfind("machine: ", 0) == 0)
            id.machine = line.substr(9);
        else if (line.rfind("compiler: ", 0) == 0)
            id.compiler = line.substr(10, line.find_last_not_of(' ') - 9);  // clang's version ends in a space
    }
}

std::string now_utc() {
    std::time_t t = std::time(nullptr);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    return text;
}

}  // namespace

void identify(std::vector<platform> &platforms, std::chrono::milliseconds timeout) {
    utsname machine{};
    uname(&machine);
    const std::string date = now_utc();
    std::vector<std::jthread> asking;
    for (platform &p : platforms) {
        p.where.host_name = machine.nodename;
        p.where.report_version = CANCELEXIT_VERSION;
        p.where.date = date;
        // A platform that did not run ran on no kernel: this machine's
        // would pass for its own (a booted kernel's above all).
        if (!p.unavailable.empty())
            continue;
        p.where.kernel = machine.release;
        p.where.architecture = machine.machine;
        auto ask = [&p, timeout] {
            std::vector<std::string> about = p.command;
            about.push_back("--about");
            try {
                child_result r = run_child(about, timeout);
                if (r.how == ending::exited && r.status == 0)
                    read_about(r.out, p.where);
            } catch (const spawn_error &) {
                // The runs will say why the host cannot be started.
                return;
            }
            if (p.where.c_library == "musl")
                if (std::string release = musl_release(p.command, timeout); !release.empty())
                    p.where.c_library += " " + release;
            p.where.emulator = emulator_version(p.command, timeout);
        };
        // With no thread to spare, asked in turn.
        try {
            asking.emplace_back(ask);
        } catch (const std::system_error &) {
            ask();
        }
    }
}

}  // namespace cancelexit
