// cancelexit-installed-platforms (--host-folder FOLDER | --built) FROM TO NAMES:
// the platforms file an installed report runs, cut from FROM (platforms.toml)
// as the report reads it, for the build to install (cmake/platforms.cmake).
// With --host-folder, the platforms whose host is this build's, their hosts
// in FOLDER (relative to the installed file); with --built, those the
// installed share builds with this machine's packages alone. TO has FROM's
// head and each platform kept as FROM has it, comments and all; NAMES the
// names kept, one a line. Built with the report, never installed.

#include "model/options.h"
#include "running/platforms_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

namespace {

using namespace cancelexit;

constexpr const char *usage = "usage: cancelexit-installed-platforms (--host-folder FOLDER | --built) FROM TO NAMES";

std::string contents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Where each line of the text starts, the first line's at [1].
std::vector<size_t> line_starts(const std::string &text) {
    std::vector<size_t> starts = {0, 0};
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n')
            starts.push_back(i + 1);
    return starts;
}

void write(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out.flush())
        throw usage_error("cannot write " + path + ": " + std::strerror(errno));
}

// The file's head (up to its first platform), the note, and each platform
// kept, from the line end before its [[platform]] up to the next one's.
void cut(const std::string &from, const std::string &to, const std::string &names, host_from kept, const std::string &note) {
    const std::vector<platform_in_file> platforms = platforms_in_file(from);
    const std::string text = contents(from);
    const std::vector<size_t> starts = line_starts(text);
    auto before = [&](size_t line) { return starts.at(line) > 0 ? starts.at(line) - 1 : 0; };
    std::string out = text.substr(0, before(platforms.front().line)) + note, kept_names;
    for (size_t i = 0; i < platforms.size(); ++i) {
        if (platforms[i].host != kept)
            continue;
        size_t begin = before(platforms[i].line), end = i + 1 < platforms.size() ? before(platforms[i + 1].line) : text.size();
        out += text.substr(begin, end - begin);
        kept_names += platforms[i].name + "\n";
    }
    write(to, out);
    write(names, kept_names);
}

// A TOML basic string of the text.
std::string toml_string(const std::string &text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

int main(int argc, char **argv) {
    try {
        std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() == 5 && args[0] == "--host-folder")
            cut(args[2], args[3], args[4], host_from::this_build,
                "\n\n# Installed: the hosts are in the package's own folder.\nhost_folder = " + toml_string(args[1]) + "\n");
        else if (args.size() == 4 && args[0] == "--built")
            cut(args[1], args[2], args[3], host_from::the_share,
                "\n\n# Installed: these platforms' hosts are built from the package's shared\n"
                "# folder, beside this file once it is copied to a folder of one's own.\n");
        else {
            std::cerr << usage << "\n";
            return 2;
        }
    } catch (const std::exception &e) {
        std::cerr << "cancelexit-installed-platforms: " << e.what() << "\n";
        return 2;
    }
    return 0;
}
