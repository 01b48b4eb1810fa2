#include "report.h"

#include "release.h"

#include <cctype>
#include <ctime>
#include <fstream>
#include <nettle/hmac.h>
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

// The 128 bits of an id as /etc/machine-id or the boot id write them (32 hex
// digits, the boot id's with dashes); none when the file holds no such id.
std::string id_bytes(const std::string &file) {
    std::ifstream in(file);
    std::string text, bytes;
    std::getline(in, text);
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
        else if (c != '-')
            return "";
    if (digits.size() != 32 || digits.find_first_not_of('0') == std::string::npos)
        return "";
    for (size_t i = 0; i < 32; i += 2)
        bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    return bytes;
}

// This machine's id for this program: what `systemd-id128 machine-id
// --app-specific=553bb82d44bf476891c7d16ede8d92f5` prints, the machine id
// being a secret of the machine's that no report should carry. A machine
// without one (a container, often) is told by its boot id instead.
std::string this_machine_id() {
    static const unsigned char program[16] = {0x55, 0x3b, 0xb8, 0x2d, 0x44, 0xbf, 0x47, 0x68,
                                              0x91, 0xc7, 0xd1, 0x6e, 0xde, 0x8d, 0x92, 0xf5};
    std::string key = id_bytes("/etc/machine-id");
    if (key.empty())
        key = id_bytes("/proc/sys/kernel/random/boot_id");
    if (key.empty())
        return "";
    hmac_sha256_ctx hmac;
    hmac_sha256_set_key(&hmac, key.size(), reinterpret_cast<const uint8_t *>(key.data()));
    hmac_sha256_update(&hmac, sizeof program, program);
    uint8_t digest[SHA256_DIGEST_SIZE];
    hmac_sha256_digest(&hmac, sizeof digest, digest);
    digest[6] = (digest[6] & 0x0f) | 0x40;  // a version 4 UUID, as systemd marks it
    digest[8] = (digest[8] & 0x3f) | 0x80;
    static const char hex[] = "0123456789abcdef";
    std::string id;
    for (size_t i = 0; i < 16; ++i)
        id += {hex[digest[i] >> 4], hex[digest[i] & 15]};
    return id;
}

// What the platform's host, loader and emulator say it is.
void ask_who(platform &p, std::chrono::milliseconds timeout) {
    std::vector<std::string> about = p.command;
    about.push_back("--about");
    try {
        child_result r = run_child(about, timeout, output_to::pipe, default_keep, false, nullptr, started_as::host);
        if (r.how == ending::exited && r.status == 0)
            read_about(r.out, p.where);
    } catch (const spawn_error &) {
        // The runs will say why the host cannot be started.
        return;
    }
    if (p.where.c_library == "musl")
        if (std::string release = musl_release(p.command, timeout); !release.empty())
            p.where.c_library += " " + release;
    p.where.emulator = emulator_version(p.command, p.emulator_asked_by, timeout);
}

}  // namespace

void identify(std::vector<platform> &platforms, std::chrono::milliseconds timeout) {
    utsname machine{};
    uname(&machine);
    const std::string date = now_utc(), machine_id = this_machine_id(), version = report_version();
    std::vector<std::jthread> asking;
    for (platform &p : platforms) {
        p.where.host_name = machine.nodename;
        p.where.machine_id = machine_id;
        p.where.report_version = version;
        p.where.date = date;
        // A platform that did not run ran on no kernel: this machine's
        // would pass for its own (a booted kernel's above all).
        if (!p.unavailable.empty())
            continue;
        p.where.kernel = machine.release;
        p.where.architecture = machine.machine;
        // An answer that cannot be had is left out, memory that ran out too:
        // an exception that ended the thread would end the report.
        auto ask = [&p, timeout] {
            try {
                ask_who(p, timeout);
            } catch (const std::exception &) {
            }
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
