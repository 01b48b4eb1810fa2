#include "release.h"

#include "child.h"
#include "snapshot.h"

#include <elf.h>
#include <fcntl.h>
#include <fstream>
#include <regex>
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
        child_result r = run_child(loader, timeout, output_to::pipe, default_keep, false, nullptr, started_as::host);
        std::smatch version;
        if (std::regex_search(r.err, version, std::regex("\nVersion ([0-9][^\\s]*)")))
            return version[1];
    } catch (const spawn_error &) {
    }
    return "";
}

std::string emulator_version(const std::vector<std::string> &command, std::chrono::milliseconds timeout) {
    // gVisor's runsc says its version on one line too; other wrappers (a
    // script that boots a kernel, say) are not asked.
    if (wrapper_of(command).empty() && !(command.size() > 1 && base_name(command.front()) == "runsc"))
        return "";
    try {
        child_result r = run_child({command.front(), "--version"}, timeout, output_to::pipe, default_keep, false, nullptr,
                                   started_as::host);
        std::string first = r.out.substr(0, r.out.find('\n'));
        if (r.how == ending::exited && r.status == 0)
            return first;
    } catch (const spawn_error &) {
    }
    return "";
}

}  // namespace cancelexit
