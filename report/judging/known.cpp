#include "known.h"

#include "rate.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fnmatch.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace cancelexit {
namespace {

bool verdict_named(const std::string &name, verdict &v) {
    for (verdict each : all_verdicts)
        if (to_string(each) == name && each != verdict::pass) {
            v = each;
            return true;
        }
    return false;
}

std::runtime_error unreadable(const std::string &path, const std::string &why) {
    return std::runtime_error("cannot read " + path + ": " + why);
}

// Opened without blocking (a FIFO with no writer would block for ever),
// and read only when it is a regular file of a size a list has.
std::string whole_file(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw unreadable(path, std::strerror(errno));
    struct closing {
        int fd;
        ~closing() { close(fd); }
    } closed{fd};
    struct stat st;
    if (fstat(fd, &st) != 0)
        throw unreadable(path, std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        throw unreadable(path, S_ISDIR(st.st_mode) ? "a directory, not a list of known findings"
                                                   : "not a regular file (--known reads a file of known findings)");
    std::string text;
    char chunk[65536];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw unreadable(path, std::strerror(errno));
        text.append(chunk, static_cast<size_t>(n));
        if (text.size() > most_known_bytes)
            throw unreadable(path, "larger than the 16 MiB a list of known findings may be");
    }
    return text;
}

}  // namespace

bool names(const known_finding &k, const std::string &platform) {
    return fnmatch(k.platform.c_str(), platform.c_str(), 0) == 0;
}

const known_finding *listed(const std::vector<known_finding> &known, const std::string &platform,
                            std::string_view scenario, verdict v) {
    for (const known_finding &k : known)
        if (k.v == v && k.scenario == scenario && names(k, platform))
            return &k;
    return nullptr;
}

uint64_t runs_to_call_flaky_gone() { return runs_to_bound_below_1_percent(); }

std::vector<known_finding> read_known(const std::string &path) {
    std::istringstream in(whole_file(path));
    std::vector<known_finding> found;
    unsigned number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        std::istringstream words(line);
        known_finding k;
        std::string v;
        if (!(words >> k.platform) || k.platform[0] == '#')
            continue;
        if (!(words >> k.scenario >> v) || !find_scenario(k.scenario) || !verdict_named(v, k.v))
            throw std::runtime_error(path + ":" + std::to_string(number) +
                                     ": a known finding is PLATFORM SCENARIO VERDICT [flaky] REASON, with a scenario "
                                     "of cancelexit --list and a verdict other than pass (e.g. musl unload skip "
                                     "dlclose keeps the module)");
        std::getline(words >> std::ws, k.reason);
        std::istringstream rest(k.reason);
        if (std::string first; rest >> first && first == "flaky") {
            k.flaky = true;
            std::getline(rest >> std::ws, k.reason);
        }
        k.line = number;
        found.push_back(k);
    }
    return found;
}

}  // namespace cancelexit
