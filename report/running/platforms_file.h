// A platforms file (TOML): the platforms of the matrix, or one's own, each
// with what builds, fetches and wraps its host. Its format is described at
// the top of platforms.toml and in the man page.
#pragma once

#include "model/options.h"
#include "model/platform.h"

#include <string>
#include <vector>

namespace cancelexit {

// What must be done before a platform can run, as `cancelexit --platforms
// FILE --prepare` prints it for scripts/matrix.
struct preparation {
    std::vector<std::string> fetch;      // SUITE ARCH PACKAGE..., or empty
    std::vector<std::string> configure;  // how to configure its build, or empty
    std::string root;                    // the project's sources
    std::string build_folder;            // where it is built (a full path), or empty
};

struct file_platform {
    platform p;  // unavailable, with the reason, when a program, fetch or host is missing
    preparation needs;
    unsigned ci_repeat = 1;
    // A kernel booted under qemu-system: the scripts/boot-kernel command
    // that runs the report inside it (scripts/matrix adds -r and --json);
    // empty for a host run here.
    std::vector<std::string> boot = {};
    // The one command that fetches, builds (or boots) and runs just this
    // platform: scripts/matrix --only NAME, as typed from here.
    std::string prepared_by = {};
};

// Whether a platform may be named so: letters, digits, '.', '_', '+' and
// '-', which a file name and a shell take as they are.
bool valid_platform_name(const std::string &name);

// What the platforms picked of the file need before they run, for
// --prepare: JSON lines of {"step": "repeat"|"fetch"|"build"|"kernel", ...}.
std::string preparation_of(const std::vector<file_platform> &file, const std::vector<platform> &picked);

// Throws usage_error with the file's name, the line and what is wrong.
std::vector<file_platform> read_platforms_file(const std::string &path);

// Where an installed report finds a platform's host: this build's (a
// platform of no preset, build, fetch or host of its own, or of the default
// preset), one that the installed share builds with this machine's packages
// alone (a preset or a build of its own, nothing fetched, no host given),
// or neither (and a kernel, or a platform that names {root}, the sources,
// is neither).
enum class host_from { this_build, the_share, elsewhere };

// A platform of a file as the install sorts it: its name, the line its
// [[platform]] table starts on, where its host is found.
struct platform_in_file {
    std::string name;
    size_t line;
    host_from host;
};

// The platforms of a file, read as read_platforms_file reads it (and
// refused alike), for cancelexit-installed-platforms.
std::vector<platform_in_file> platforms_in_file(const std::string &path);

// The platform named after this C library, its version and the architecture,
// whose host is the one built beside the running program.
platform native_platform();

// The folder of the running program.
std::string folder_of_this_program();

// What the build of the host at `host` recorded beside it (compiler, flags
// and sysroot), or nothing when it recorded nothing.
build_record build_record_beside(const std::string &host);

}  // namespace cancelexit
