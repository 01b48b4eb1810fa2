#include "running/release.h"

#include "running/child.h"
#include "running/snapshot.h"

#include <elf.h>
#include <cctype>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace cancelexit {
namespace {

std::string base_name(const std::string &path) { return path.substr(path.rfind('/') + 1); }

bool is_musl_loader(const std::string &path) {
    std::string name = base_name(path);
    return name.rfind("ld-musl-", 0) == 0 || name == "libc.so";
}

template <typename Header, typename Program> std::string interpreter_in(std::ifstream &in) {
    Header h{};
    in.seekg(0);
    if (!in.read(reinterpret_cast<char *>(&h), sizeof h))
        return "";
    for (unsigned i = 0; i < h.e_phnum; ++i) {
        Program p{};
        in.seekg(std::streamoff(h.e_phoff + i * sizeof p));
        if (!in.read(reinterpret_cast<char *>(&p), sizeof p))
            return "";
        if (p.p_type != PT_INTERP || p.p_filesz == 0 || p.p_filesz > 4096)
            continue;
        std::string path(p.p_filesz, '\0');
        in.seekg(std::streamoff(p.p_offset));
        if (!in.read(path.data(), std::streamsize(path.size())))
            return "";
        return path.substr(0, path.find('\0'));
    }
    return "";
}

// The loader to ask, and the words that run it: the command's own loader
// or libc.so and what comes before it, else the host's interpreter, under
// the command's emulator (and found below its -L folder) when there is one.
std::vector<std::string> musl_loader_command(const std::vector<std::string> &command) {
    for (size_t i = 0; i + 1 < command.size(); ++i)
        if (is_musl_loader(command[i]))
            return {command.begin(), command.begin() + std::ptrdiff_t(i) + 1};
    std::string interpreter = interpreter_of(command.back());
    if (!is_musl_loader(interpreter))
        return {};
    std::vector<std::string> run(command.begin(), command.end() - 1);
    for (size_t i = 0; i + 1 < run.size(); ++i)
        if (run[i] == "-L" && access((run[i + 1] + interpreter).c_str(), F_OK) == 0)
            interpreter = run[i + 1] + interpreter;
    run.push_back(interpreter);
    return run;
}

}  // namespace

std::string interpreter_of(const std::string &program) {
    std::ifstream in(program, std::ios::binary);
    unsigned char ident[EI_NIDENT] = {};
    if (!in.read(reinterpret_cast<char *>(ident), sizeof ident) || ident[EI_MAG0] != ELFMAG0 ||
        ident[EI_MAG1] != ELFMAG1 || ident[EI_MAG2] != ELFMAG2 || ident[EI_MAG3] != ELFMAG3)
        return "";
    // Read in this machine's byte order: a foreign-endian host has no interpreter found.
    if (ident[EI_CLASS] == ELFCLASS64)
        return interpreter_in<Elf64_Ehdr, Elf64_Phdr>(in);
    if (ident[EI_CLASS] == ELFCLASS32)
        return interpreter_in<Elf32_Ehdr, Elf32_Phdr>(in);
    return "";
}

std::string musl_release(const std::vector<std::string> &command, std::chrono::milliseconds timeout) {
    std::vector<std::string> loader = musl_loader_command(command);
    if (loader.empty())
        return "";
    try {
        child_result r = run_child(loader, timeout, output_to::pipe, default_capture, false, nullptr, started_as::host);
        std::smatch version;
        if (std::regex_search(r.err, version, std::regex("\nVersion ([0-9][^\\s]*)")))
            return version[1];
    } catch (const spawn_error &) {
    }
    return "";
}

size_t wrapper_at(const std::vector<std::string> &command) {
    size_t at = 0;
    // env's options, those that take a value with it, its NAME=VALUE words
    // and "--", as many env as there are.
    while (at + 1 < command.size() && base_name(command[at]) == "env") {
        ++at;
        for (; at + 1 < command.size(); ++at) {
            const std::string &word = command[at];
            if (word == "--") {
                ++at;
                break;
            }
            bool option = word.size() > 1 && word[0] == '-';
            if (option && (word == "-u" || word == "-C" || word == "--unset" || word == "--chdir"))
                ++at;  // its value
            else if (!option && word.find('=') == std::string::npos)
                break;
        }
    }
    return at + 1 < command.size() ? at : command.size();
}

namespace {

// The file a command's first word runs: itself when it has a '/', else the
// first of PATH's folders that has it.
std::string program_file(const std::string &word) {
    if (word.find('/') != std::string::npos)
        return word;
    const char *path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= folders.size();) {
        size_t end = std::min(folders.find(':', start), folders.size());
        std::string file = (end > start ? folders.substr(start, end - start) : ".") + "/" + word;
        if (access(file.c_str(), X_OK) == 0)
            return file;
        start = end + 1;
    }
    return "";
}

bool is_program(const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    char magic[4] = {};
    return in.read(magic, sizeof magic) && magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

// The emulators known by name, a script that stands for one too: qemu's
// users, valgrind and gVisor's runsc.
bool known_by_name(const std::string &word) {
    std::string name = base_name(word);
    return name.rfind("qemu-", 0) == 0 || name.rfind("valgrind", 0) == 0 || name == "runsc";
}

// The first line of a version's text that has a digit, past the tag that
// marks each line of a program's own ("[BOX64] "); one that is a drawing
// (proot draws its name, the version after it) as NAME VERSION.
std::string version_line(const std::string &text, const std::string &program) {
    static const std::regex tag(R"(^\[[A-Za-z0-9_-]+\] +)");
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        line = std::regex_replace(line, tag, "", std::regex_constants::format_first_only);
        if (line.find_first_of("0123456789") == std::string::npos)
            continue;
        size_t first = line.find_first_not_of(" \t");
        if (std::isalnum(static_cast<unsigned char>(line[first])))
            return line.substr(0, 256);
        std::smatch version;
        if (std::regex_search(line, version, std::regex("[0-9][0-9A-Za-z.+~:-]*")))
            return base_name(program) + " " + version.str();
    }
    return "";
}

}  // namespace

std::string emulator_version(const std::vector<std::string> &command, const std::vector<std::string> &asked,
                             std::chrono::milliseconds timeout) {
    std::vector<std::string> ask = asked;
    std::string program = asked.empty() ? "" : asked.front();
    if (ask.empty()) {
        size_t at = wrapper_at(command);
        if (at >= command.size())
            return "";
        program = command[at];
        if (!known_by_name(program) && !is_program(program_file(program)))
            return "";
        // Under env's own words, as the runs are.
        ask.assign(command.begin(), command.begin() + std::ptrdiff_t(at) + 1);
        ask.push_back("--version");
    }
    try {
        child_result r = run_child(ask, timeout, output_to::pipe, default_capture, false, nullptr, started_as::host);
        if (r.how == ending::exited && r.status == 0)
            return version_line(r.out.empty() ? r.err : r.out, program);
    } catch (const spawn_error &) {
    }
    return "";
}

}  // namespace cancelexit
