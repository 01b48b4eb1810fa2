#include "running/platforms_file.h"

#include "model/select.h"
#include "text/words.h"

#include <algorithm>
#include <cstdlib>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <sys/utsname.h>
#include <unistd.h>

#include <toml++/toml.h>

namespace cancelexit {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> top_keys = {"root", "host_folder", "platform"};
const std::vector<std::string> platform_keys = {"name",     "family",   "kind",  "preset",    "build",  "host",
                                                "programs", "packages", "fetch", "wrapper", "ci_repeat", "cpu",
                                                "kernel", "seconds", "emulator_version"};
const std::vector<std::string> build_keys = {"cc", "cxx", "flags", "link_flags", "sysroot", "toolchain"};
const std::vector<std::string> fetch_keys = {"suite", "arch", "packages", "closure"};
const std::vector<std::string> kernel_keys = {"suite", "arch", "package"};
const std::vector<std::string> kinds = {"host", "kernel"};

// "a fetch arch that is not a Debian name (...; e.g. amd64)"
std::string not_debian(const std::string &platform_name, const std::string &field) {
    std::string example = field.find("suite") != std::string::npos  ? "trixie"
                          : field.find("arch") != std::string::npos ? "amd64"
                                                                     : "libc6";
    return "platform '" + platform_name + "' has a " + field +
           " that is not a Debian name (lowercase letters, digits, '.', '+' and '-', from a letter or digit; e.g. " +
           example + ")";
}

// The errors of one file, each naming the file and the line.
struct file_error {
    std::string path;

    usage_error operator()(const toml::node &at, const std::string &what) const {
        return usage_error(path + ":" + std::to_string(at.source().begin.line) + ": " + what);
    }
};

void only_known_keys(const toml::table &t, const std::vector<std::string> &known, const std::string &where,
                     const file_error &error) {
    for (auto &&[key, value] : t)
        if (std::find(known.begin(), known.end(), key.str()) == known.end())
            throw error(value, "unknown key '" + std::string(key.str()) + "' in " + where +
                                   suggestion(key.str(), known, "the top of platforms.toml or man cancelexit"));
}

// Every string of the file ends up a word of a command line, which cannot
// hold a NUL.
std::string word(const toml::node &n, const char *key, const file_error &error) {
    const std::string &s = n.as_string()->get();
    if (s.find('\0') != std::string::npos)
        throw error(n, std::string(key) + " takes strings without a NUL character");
    return s;
}

std::string text(const toml::table &t, const char *key, const file_error &error, const std::string &otherwise = "") {
    const toml::node *n = t.get(key);
    if (!n)
        return otherwise;
    if (!n->is_string() || n->as_string()->get().empty())
        throw error(*n, std::string(key) + " takes a non-empty string");
    return word(*n, key, error);
}

std::vector<std::string> texts(const toml::table &t, const char *key, const file_error &error) {
    std::vector<std::string> out;
    const toml::node *n = t.get(key);
    if (!n)
        return out;
    const toml::array *a = n->as_array();
    if (!a)
        throw error(*n, std::string(key) + " takes an array of strings (e.g. " + key + " = [\"a\", \"b\"])");
    for (const toml::node &item : *a) {
        if (!item.is_string() || item.as_string()->get().empty())
            throw error(item, std::string(key) + " takes an array of non-empty strings");
        out.push_back(word(item, key, error));
    }
    return out;
}

// A suite, an architecture or a package: scripts/fetch and boot-kernel put
// them into apt's configuration, its command lines and the cache's folder
// names, and a missing platform's reason into the apt-get line it tells the
// user to type; only a Debian name (as policy defines a package's) is taken
// as it is by all of them.
bool debian_name(const std::string &word) {
    auto letter_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    return !word.empty() && letter_or_digit(word[0]) && std::all_of(word.begin(), word.end(), [&](char c) {
               return letter_or_digit(c) || c == '.' || c == '+' || c == '-';
           });
}

std::string debian_text(const toml::table &t, const char *key, const std::string &field, const std::string &platform_name,
                        const file_error &error) {
    std::string value = text(t, key, error);
    if (!value.empty() && !debian_name(value))
        throw error(*t.get(key), not_debian(platform_name, field));
    return value;
}

std::vector<std::string> debian_texts(const toml::table &t, const char *key, const std::string &field,
                                      const std::string &platform_name, const file_error &error) {
    std::vector<std::string> values = texts(t, key, error);
    const toml::array *a = t.get(key) ? t.get(key)->as_array() : nullptr;
    for (size_t i = 0; i < values.size(); ++i)
        if (!debian_name(values[i]))
            throw error(*a->get(i), not_debian(platform_name, field));
    return values;
}

const toml::table *subtable(const toml::table &t, const char *key, const std::vector<std::string> &known,
                            const std::string &platform_name, const file_error &error) {
    const toml::node *n = t.get(key);
    if (!n)
        return nullptr;
    if (!n->is_table())
        throw error(*n, std::string(key) + " takes a table (e.g. " + key + " = { ... })");
    only_known_keys(*n->as_table(), known, std::string(key) + " of platform '" + platform_name + "'", error);
    return n->as_table();
}

bool program_found(const std::string &program) {
    if (program.find('/') != std::string::npos)
        return access(program.c_str(), F_OK) == 0;
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (access(((dir.empty() ? "." : dir) + "/" + program).c_str(), X_OK) == 0)
            return true;
    return false;
}

// Where scripts/fetch extracts these packages: the cache, then the suite,
// the architecture and the packages sorted, joined by "+" (the same rule as
// scripts/fetch's).
std::string fetched_folder(const std::vector<std::string> &fetch) {
    const char *cache = std::getenv("CANCELEXIT_CACHE"), *xdg = std::getenv("XDG_CACHE_HOME"), *home = std::getenv("HOME");
    std::string folder = cache && *cache ? cache
                         : xdg && *xdg   ? std::string(xdg) + "/cancelexit"
                                         : std::string(home ? home : "") + "/.cache/cancelexit";
    std::vector<std::string> packages(fetch.begin() + 2, fetch.end());
    std::sort(packages.begin(), packages.end());
    folder += "/" + fetch[0] + "-" + fetch[1] + "-";
    for (size_t i = 0; i < packages.size(); ++i)
        folder += (i ? "+" : "") + packages[i];
    return folder;
}

std::string replaced(std::string word, const std::string &mark, const std::string &by) {
    for (size_t at; (at = word.find(mark)) != std::string::npos;)
        word.replace(at, mark.size(), by);
    return word;
}

std::string joined(const std::vector<std::string> &words, const std::string &between = " ") {
    std::string out;
    for (const std::string &w : words)
        out += (out.empty() ? "" : between) + w;
    return out;
}

// Where the platforms of one file are found and built.
struct file_settings {
    std::string path;          // the file, as it was named
    fs::path folder;           // the file's own folder, where its relative paths start
    std::string root;          // the project's sources: {root}, the presets and the scripts
    bool sources_here = true;  // the root is a source tree, from which hosts can be built
    bool kernels_here = true;  // scripts/boot-kernel, which boots a kernel platform, is there (the share has not)
    bool shared = false;       // the root is the installed share, which is not written: builds are beside the file
    std::string host_folder;   // every host there, when the file says so
    std::string default_hosts; // the default preset's hosts, when the root is not a source tree
    std::string matrix;        // the scripts/matrix command of the file, as typed from here
    std::string fetch;         // scripts/fetch, as typed from here
};

// A path of the file: {root} is the root; a relative path starts at the
// file's own folder.
std::string path_in(const file_settings &at, const std::string &value) {
    fs::path p = replaced(value, "{root}", at.root);
    return (p.is_absolute() ? p : at.folder / p).lexically_normal().string();
}

// The cmake command that configures a build of one's own in FOLDER: the
// compiler gets the toolchain's own flags, then exactly the given flags,
// which replace the build type's (-O2 -g -DNDEBUG without them).
std::vector<std::string> configure_own(const toml::table &b, const file_settings &at, const std::string &folder,
                                       const file_error &error) {
    std::string flags = text(b, "flags", error);
    std::string config = flags.empty() ? "RelWithDebInfo" : "None", per_config = flags.empty() ? "RELWITHDEBINFO" : "NONE";
    std::vector<std::string> cmake = {"cmake", "-S", at.root, "-B", folder, "-G", "Ninja",
                                      "-DCANCELEXIT_TOOLS=OFF", "-DCMAKE_BUILD_TYPE=" + config};
    auto define = [&](const char *key, std::initializer_list<std::string> variables, bool a_path = false) {
        std::string value = text(b, key, error);
        if (value.empty())
            return;
        for (const std::string &variable : variables)
            cmake.push_back("-D" + variable + "=" + (a_path ? path_in(at, value) : value));
    };
    define("cc", {"CMAKE_C_COMPILER"});
    define("cxx", {"CMAKE_CXX_COMPILER"});
    define("flags", {"CMAKE_C_FLAGS_NONE", "CMAKE_CXX_FLAGS_NONE"});
    define("link_flags", {"CMAKE_EXE_LINKER_FLAGS_" + per_config, "CMAKE_SHARED_LINKER_FLAGS_" + per_config});
    define("sysroot", {"CMAKE_SYSROOT"}, true);
    define("toolchain", {"CMAKE_TOOLCHAIN_FILE"}, true);
    return cmake;
}

// Why a platform that is built or fetched cannot be, from a root that is
// not a source tree (or, for a kernel, a share without scripts/boot-kernel).
std::string needs_sources(const file_settings &at) {
    return "not installed: it needs the cancelexit sources, which " + at.root + " is not (name them with root = \"...\" in " +
           at.path + ")";
}

// Why a platform cannot run here, or "" when it can.
std::string missing(const std::vector<std::string> &programs, const std::vector<std::string> &packages,
                    const std::string &fetched, const std::string &host, const preparation &needs,
                    const file_settings &at, const std::string &prepare) {
    for (const std::string &program : programs)
        if (!program_found(program))
            return "not installed: apt-get install -y " + (packages.empty() ? program : joined(packages));
    bool unfetched = !fetched.empty() && access((fetched + "/.complete").c_str(), F_OK) != 0;
    bool unbuilt = access(host.c_str(), X_OK) != 0 && !needs.build_folder.empty();
    if ((unfetched || unbuilt) && !at.sources_here)
        return needs_sources(at);
    if (unfetched)
        return "not installed: fetch it with " + at.fetch + " " + joined(needs.fetch) + " (" + prepare + " does)";
    if (unbuilt)
        return "not installed: " + fs::path(needs.build_folder).filename().string() + " is not built (" + prepare +
               " builds it)";
    if (access(host.c_str(), X_OK) != 0)
        return "not installed: " + host + " is missing";
    return "";
}

file_platform kernel_platform(const toml::table &t, const file_settings &at, const std::vector<std::string> &fetch,
                              file_platform &out, const file_error &error);

// Its name, its family and its kind; and the command that prepares it.
void read_identity(const toml::table &t, const file_settings &at, file_platform &out, const file_error &error) {
    platform &p = out.p;
    p.name = text(t, "name", error);
    if (!valid_platform_name(p.name))
        throw error(t, "a platform needs a name of letters, digits, '.', '_', '+' and '-' (e.g. name = \"musl\")");
    only_known_keys(t, platform_keys, "platform '" + p.name + "'", error);
    out.prepared_by = at.matrix + " --only " + shell_quoted(p.name);
    p.family = text(t, "family", error);
    std::string kind = text(t, "kind", error, "host");
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end())
        throw error(*t.get("kind"), "platform '" + p.name + "' is of kind '" + kind +
                                        "', which this report does not know (known: " + joined(kinds, ", ") + ")");
    p.kind = kind;
}

// What its runs cost: how many --ci runs, the share of a core a run keeps
// busy, how long a run takes.
void read_costs(const toml::table &t, file_platform &out, const file_error &error) {
    if (const toml::node *n = t.get("ci_repeat")) {
        auto count = n->value<int64_t>();
        if (!count || *count < 0 || *count > 1000000)
            throw error(*n, "ci_repeat takes a whole number from 0 (not run by --ci) to 1000000");
        out.ci_repeat = static_cast<unsigned>(*count);
    }
    if (const toml::node *n = t.get("cpu")) {
        auto share = n->value<double>();
        if (!share || !(*share > 0 && *share <= 1))
            throw error(*n, "cpu takes the share of a run's time spent on a CPU, above 0 and at most 1 (e.g. cpu = 0.2)");
        out.p.cpu = *share;
    }
    if (const toml::node *n = t.get("seconds")) {
        auto seconds = n->value<double>();
        if (!seconds || !(*seconds > 0 && *seconds < 1e9))
            throw error(*n, "seconds takes about how long one run takes there, above 0 (e.g. seconds = 1.5)");
        out.p.seconds = *seconds;
    }
}

// Its build: a preset's or one of its own, and its host, which is there
// unless the file names a host built elsewhere. Returns the host.
std::string read_build(const toml::table &t, const file_settings &at, file_platform &out, const file_error &error) {
    const std::string &name = out.p.name;
    std::string preset = text(t, "preset", error);
    // Its build is build-PRESET in the sources, which scripts/matrix makes
    // and clears: a '/' would put it anywhere.
    if (!preset.empty() && !valid_platform_name(preset))
        throw error(*t.get("preset"), "platform '" + name +
                                          "' has a preset that is not a name of letters, digits, '.', '_', '+' and '-' "
                                          "(e.g. preset = \"asan\")");
    const toml::table *own = subtable(t, "build", build_keys, name, error);
    if (!preset.empty() && own)
        throw error(*t.get("build"), "platform '" + name + "' has both a preset and a build of its own: give one");
    // A build of one's own is the file's, beside it; a preset's is the
    // project's, where CMakePresets.json puts it.
    if (own) {
        out.needs.build_folder = (at.folder / ("build-" + name)).string();
        out.needs.configure = configure_own(*own, at, out.needs.build_folder, error);
    } else {
        if (preset.empty())
            preset = "default";
        std::string folder = preset == "default" ? "build" : "build-" + preset;
        out.needs.build_folder = at.shared ? (at.folder / folder).string() : at.root + "/" + folder;
        out.needs.configure = {"cmake", "-S", at.root, "--preset", preset};
        if (at.shared)
            out.needs.configure.insert(out.needs.configure.end(), {"-B", out.needs.build_folder});
    }
    std::string host = text(t, "host", error);
    if (!host.empty()) {
        host = path_in(at, host);
        out.needs = {};
    } else if (!at.host_folder.empty()) {
        host = at.host_folder + "/cancelexit-host";
        out.needs = {};
    } else if (preset == "default" && !at.default_hosts.empty()) {
        host = at.default_hosts + "/cancelexit-host";
        out.needs = {};
    } else {
        host = out.needs.build_folder + "/bin/cancelexit-host";
    }
    return host;
}

// What it fetches from another Debian suite: the suite, the architecture
// and the packages, and whether with everything they depend on.
struct fetch_of {
    std::vector<std::string> words;  // SUITE ARCH PACKAGE..., none when it fetches nothing
    bool closure = false;
};

fetch_of read_fetch(const toml::table &t, file_platform &out, const file_error &error) {
    const std::string &name = out.p.name;
    fetch_of fetch;
    const toml::table *f = subtable(t, "fetch", fetch_keys, name, error);
    if (!f)
        return fetch;
    fetch.words = {debian_text(*f, "suite", "fetch suite", name, error), debian_text(*f, "arch", "fetch arch", name, error)};
    std::vector<std::string> packages = debian_texts(*f, "packages", "fetch package", name, error);
    if (fetch.words[0].empty() || fetch.words[1].empty() || packages.empty())
        throw error(*f, "fetch takes a suite, an architecture and packages (e.g. fetch = { suite = \"trixie\", "
                        "arch = \"amd64\", packages = [\"libc6\"] })");
    fetch.words.insert(fetch.words.end(), packages.begin(), packages.end());
    out.needs.fetch = fetch.words;
    const toml::node *closure = f->get("closure");
    if (closure && !closure->is_boolean())
        throw error(*closure, "closure takes true or false");
    if (closure && closure->as_boolean()->get()) {
        fetch.closure = true;
        out.needs.fetch.insert(out.needs.fetch.begin(), "--closure");
    }
    return fetch;
}

file_platform platform_of(const toml::table &t, const file_settings &at, const file_error &error) {
    file_platform out;
    platform &p = out.p;
    read_identity(t, at, out, error);
    read_costs(t, out, error);
    const std::string host = read_build(t, at, out, error);
    out.needs.root = at.root;
    const fetch_of fetch = read_fetch(t, out, error);
    if (p.kind == "kernel")
        return kernel_platform(t, at, fetch.words, out, error);
    // With everything they depend on, they are in a folder of their own.
    std::string fetched = fetch.words.empty() ? "" : fetched_folder(fetch.words) + (fetch.closure ? "-closure" : "");
    for (std::string word : texts(t, "wrapper", error)) {
        if (fetch.words.empty() && word.find("{fetched}") != std::string::npos)
            throw error(*t.get("wrapper"), "platform '" + p.name + "' has {fetched} in its wrapper but fetches nothing");
        p.command.push_back(replaced(replaced(word, "{fetched}", fetched), "{root}", at.root));
    }
    for (std::string word : texts(t, "emulator_version", error))
        p.emulator_asked_by.push_back(replaced(replaced(word, "{fetched}", fetched), "{root}", at.root));
    p.command.push_back(host);
    p.unavailable =
        missing(texts(t, "programs", error), debian_texts(t, "packages", "package", p.name, error), fetched, host, out.needs, at, out.prepared_by);
    if (p.unavailable.empty())
        p.build = build_record_beside(host);
    return out;
}

// A kernel booted under qemu-system, the report run inside it by
// scripts/boot-kernel: the kernel of a Debian package; fetch names the
// packages put into the guest, the wrapper is the host's there.
file_platform kernel_platform(const toml::table &t, const file_settings &at, const std::vector<std::string> &fetch,
                              file_platform &out, const file_error &error) {
    const std::string &name = out.p.name;
    const toml::table *k = subtable(t, "kernel", kernel_keys, name, error);
    std::string suite = k ? debian_text(*k, "suite", "kernel suite", name, error) : "",
                arch = k ? debian_text(*k, "arch", "kernel arch", name, error) : "",
                package = k ? debian_text(*k, "package", "kernel package", name, error) : "";
    if (suite.empty() || arch.empty() || package.empty())
        throw error(k ? static_cast<const toml::node &>(*k) : t,
                    "platform '" + name + "' of kind 'kernel' takes kernel = { suite, arch, package } (e.g. kernel = "
                    "{ suite = \"bookworm\", arch = \"amd64\", package = \"linux-image-amd64\" })");
    out.boot = {at.root + "/scripts/boot-kernel", "--arch", arch == "arm64" ? "aarch64" : arch == "amd64" ? "x86_64" : arch,
                "--kernel", suite + "/" + arch, package};
    if (!fetch.empty()) {
        std::vector<std::string> packages(fetch.begin() + 2, fetch.end());
        out.boot.insert(out.boot.end(), {"--with", fetch[0] + "/" + fetch[1], joined(packages, ",")});
    }
    std::vector<std::string> wrapper = texts(t, "wrapper", error);
    if (!wrapper.empty())
        out.boot.insert(out.boot.end(), {"--wrapper", shell_joined(wrapper)});  // the guest's -p splits it
    out.boot.insert(out.boot.end(), {name, out.needs.build_folder});
    out.needs.fetch.clear();  // boot-kernel fetches the kernel and what goes into the guest
    out.p.command = out.boot;
    std::string host = out.needs.build_folder + "/bin/cancelexit-host";
    out.p.unavailable = at.kernels_here ? missing(texts(t, "programs", error),
                                                  debian_texts(t, "packages", "package", name, error), "", host,
                                                  out.needs, at, out.prepared_by)
                                        : needs_sources(at);
    return out;
}

// The project this report belongs to: its source tree when it runs from
// that tree's build, else (installed) the package's shared folder, with the
// package's hosts as the default preset's.
struct project {
    std::string sources, hosts;
};

// A build is told by its CMake cache where the report's build put it.
project project_of_this_report() {
    std::error_code e;
    fs::path here = fs::path(folder_of_this_program());
    if (fs::is_regular_file(here / CANCELEXIT_BUILD_FROM_REPORT "CMakeCache.txt", e))
        return {(here / CANCELEXIT_SOURCES_FROM_REPORT).lexically_normal().string(), ""};
    return {(here / CANCELEXIT_SHARE_FROM_REPORT).lexically_normal().string(),
            (here / CANCELEXIT_HOSTS_FROM_REPORT).lexically_normal().string()};
}

// The matrix of the file as typed where the report runs: scripts/matrix
// from the project's sources, its full path elsewhere; the file named
// unless it is the project's own, which the matrix reads by default.
std::string script_command(const file_settings &at, const std::string &script) {
    std::error_code e;
    bool at_root = fs::equivalent(at.root, fs::current_path(e), e);
    return at_root ? "scripts/" + script : shell_quoted(at.root + "/scripts/" + script);
}

std::string matrix_command(const file_settings &at) {
    std::error_code e;
    bool at_root = fs::equivalent(at.root, fs::current_path(e), e);
    std::string matrix = script_command(at, "matrix");
    if (at_root && fs::equivalent(at.path, at.root + "/platforms.toml", e))
        return matrix;
    return matrix + " --platforms " + shell_quoted(at.path);
}

file_settings settings_of(const toml::table &top, const std::string &path, const file_error &error) {
    only_known_keys(top, top_keys, "the file", error);
    file_settings at;
    at.path = path;
    at.folder = fs::absolute(path).parent_path();
    project mine = project_of_this_report();
    std::string root = text(top, "root", error);
    at.root = root.empty() ? mine.sources : (at.folder / root).lexically_normal().string();
    if (at.root.size() > 1 && at.root.back() == '/')
        at.root.pop_back();
    at.sources_here = access((at.root + "/CMakeLists.txt").c_str(), F_OK) == 0;
    if (root.empty()) {
        at.default_hosts = mine.hosts;
        at.shared = !mine.hosts.empty();
    }
    at.kernels_here = !at.shared || access((at.root + "/scripts/boot-kernel").c_str(), F_OK) == 0;
    std::string hosts = text(top, "host_folder", error);
    if (!hosts.empty())
        at.host_folder = path_in(at, hosts);
    at.matrix = matrix_command(at);
    at.fetch = script_command(at, "fetch");
    return at;
}

// The TOML library nests a call for each part of a dotted key or table
// name (a.b.c): a key of thousands of parts overflows the stack. Parts are
// counted as the dots of a line outside strings and comments.
void check_depth(const std::string &text, const std::string &path) {
    constexpr size_t most_dots = 100;
    size_t line = 1, dots = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n') {
            ++line, dots = 0;
        } else if (c == '#') {
            i = std::min(text.find('\n', i), text.size()) - 1;
        } else if (c == '"' || c == '\'') {
            std::string quote = text.compare(i, 3, std::string(3, c)) == 0 ? std::string(3, c) : std::string(1, c);
            size_t end = i + quote.size();
            while (end < text.size() && text.compare(end, quote.size(), quote) != 0) {
                if (c == '"' && text[end] == '\\' && end + 1 < text.size())
                    ++end;
                line += text[end] == '\n';
                ++end;
            }
            i = std::min(end + quote.size(), text.size()) - 1;
        } else if (c == '.' && ++dots > most_dots) {
            throw usage_error(path + ":" + std::to_string(line) + ": a key or table name of more than " +
                              std::to_string(most_dots) + " parts");
        }
    }
}

}  // namespace

bool valid_platform_name(const std::string &name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '+';
    });
}

std::string folder_of_this_program() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    std::string p(path, static_cast<size_t>(n));
    return p.substr(0, p.rfind('/'));
}

platform native_platform() {
    char libc[64] = "";
    std::string name = confstr(_CS_GNU_LIBC_VERSION, libc, sizeof libc) > 0 ? libc : "libc";
    for (char &c : name)
        if (c == ' ')
            c = '-';
    utsname machine{};
    uname(&machine);
    // Built, the host is beside the report; installed, in its own folder.
    std::string beside = folder_of_this_program() + "/cancelexit-host";
    std::string installed = folder_of_this_program() + "/" CANCELEXIT_HOSTS_FROM_REPORT "/cancelexit-host";
    platform p{name + "-" + machine.machine, {access(beside.c_str(), X_OK) == 0 ? beside : installed}, "", {}};
    p.build = build_record_beside(p.command.back());
    return p;
}

build_record build_record_beside(const std::string &host) {
    build_record b;
    std::string recorded = fs::path(host).parent_path() / "cancelexit-build.toml";
    if (access(recorded.c_str(), R_OK) != 0)
        return b;
    try {
        toml::table t = toml::parse_file(recorded);
        b.compiler = t["compiler"].value_or(std::string());
        b.flags = t["flags"].value_or(std::string());
        b.sysroot = t["sysroot"].value_or(std::string());
    } catch (const toml::parse_error &) {
        // A build record that cannot be read leaves the build unrecorded.
    }
    return b;
}

namespace {

// Far more than any list of platforms: a file of /proc that never ends
// (pagemap) is not read for ever.
constexpr size_t most_platforms_file_bytes = size_t(16) << 20;

// The bytes of a regular file, opened without blocking; a usage error
// saying why when they cannot be had (a file of /proc whose reads fail).
std::string platforms_text(const std::string &path) {
    auto unreadable = [&](const std::string &why) { return usage_error("--platforms: cannot read " + path + ": " + why); };
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw unreadable(std::strerror(errno));
    struct closing {
        int fd;
        ~closing() { close(fd); }
    } closed{fd};
    std::string text;
    char chunk[65536];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw unreadable(std::strerror(errno));
        text.append(chunk, static_cast<size_t>(n));
        if (text.size() > most_platforms_file_bytes)
            throw unreadable("larger than the 16 MiB a platforms file may be");
    }
    return text;
}

toml::table parsed_platforms_file(const std::string &path) {
    if (std::error_code e; !fs::is_regular_file(path, e))
        throw usage_error("--platforms takes a platforms file; " + path +
                          (fs::exists(path, e) ? " is not a regular file" : " does not exist"));
    std::string text = platforms_text(path);
    check_depth(text, path);
    try {
        return toml::parse(text, path);
    } catch (const toml::parse_error &e) {
        throw usage_error(path + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description()));
    }
}

const toml::array &platforms_of(const toml::table &top, const std::string &path) {
    const toml::array *list = top["platform"].as_array();
    if (!list || list->empty() || !list->is_array_of_tables())
        throw usage_error(path + ": no platforms (each is a [[platform]] table with at least its name)");
    return *list;
}

// Whether any text of the node, however deep, names the sources ({root}).
bool names_root(const toml::node &n) {
    if (const toml::table *t = n.as_table()) {
        for (const auto &[key, value] : *t)
            if (names_root(value))
                return true;
    } else if (const toml::array *a = n.as_array()) {
        for (const toml::node &value : *a)
            if (names_root(value))
                return true;
    } else if (auto s = n.value<std::string>()) {
        return s->find("{root}") != std::string::npos;
    }
    return false;
}

host_from host_of(const toml::table &t) {
    if (t["kind"].value_or(std::string()) == "kernel" || names_root(t))
        return host_from::elsewhere;
    const bool preset = t.contains("preset"), build = t.contains("build"), own = t.contains("fetch") || t.contains("host");
    if ((!preset && !build && !own) || t["preset"].value_or(std::string()) == "default")
        return host_from::this_build;
    return (preset || build) && !own ? host_from::the_share : host_from::elsewhere;
}

}  // namespace

std::vector<platform_in_file> platforms_in_file(const std::string &path) {
    const std::vector<file_platform> platforms = read_platforms_file(path);
    const toml::table top = parsed_platforms_file(path);
    const toml::array &tables = platforms_of(top, path);
    std::vector<platform_in_file> out;
    for (size_t i = 0; i < platforms.size(); ++i)
        out.push_back({platforms[i].p.name, tables[i].source().begin.line, host_of(*tables[i].as_table())});
    return out;
}

std::vector<file_platform> read_platforms_file(const std::string &path) {
    const toml::table top = parsed_platforms_file(path);
    const file_error error{path};
    file_settings at = settings_of(top, path, error);
    std::vector<file_platform> out;
    for (const toml::node &t : platforms_of(top, path)) {
        out.push_back(platform_of(*t.as_table(), at, error));
        for (size_t i = 0; i + 1 < out.size(); ++i)
            if (out[i].p.name == out.back().p.name)
                throw error(t, "platform '" + out.back().p.name + "' is named twice");
    }
    return out;
}

}  // namespace cancelexit
