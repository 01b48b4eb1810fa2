#include "judging/known.h"

#include "judging/rate.h"
#include "model/scenario.h"
#include "model/select.h"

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

// "fail, hang, crash, skip or error": the verdicts a finding can have.
std::string finding_verdicts() {
    std::string list;
    for (verdict each : all_verdicts)
        if (each != verdict::pass)
            list += (list.empty() ? "" : each == verdict::error ? " or " : ", ") + std::string(to_string(each));
    return list;
}

// The entry's verdict; throws saying what is wrong with it: one of a run
// that passed, a word out of place, a slip (with the near verdict).
verdict verdict_named(const std::string &name) {
    std::vector<std::string> names;
    for (verdict each : all_verdicts)
        if (each != verdict::pass) {
            if (to_string(each) == name)
                return each;
            names.emplace_back(to_string(each));
        }
    if (name == "pass")
        throw std::runtime_error("pass is no finding: a known finding's verdict is " + finding_verdicts());
    if (name == "flaky")
        throw std::runtime_error("flaky comes after the verdict (e.g. x86_64-qemu join-refused crash flaky qemu-user "
                                 "crashes in most runs)");
    std::string near = near_name(name, names);
    throw std::runtime_error("unknown verdict '" + name + "' (" + (near.empty() ? "" : "did you mean " + near + "? ") +
                             "a known finding's is " + finding_verdicts() + ")");
}

// The entry's scenario; throws naming a scenario there is none of.
std::string scenario_named(const std::string &name) {
    if (find_scenario(name))
        return name;
    std::vector<std::string> names;
    for (const scenario &each : scenarios)
        names.emplace_back(each.name);
    throw std::runtime_error("unknown scenario '" + name + "'" + suggestion(name, names, "cancelexit --list"));
}

// The entry of one line, PLATFORM SCENARIO VERDICT [flaky] REASON, from
// the words after its platform; throws saying what is wrong with it.
void read_entry(std::istringstream &words, known_finding &k) {
    std::string scenario, v;
    if (!(words >> scenario >> v))
        throw std::runtime_error(std::string("a known finding is PLATFORM SCENARIO VERDICT [flaky] REASON; this line "
                                             "has no ") +
                                 (scenario.empty() ? "scenario or verdict" : "verdict") +
                                 " (e.g. musl unload skip dlclose keeps the module)");
    k.scenario = scenario_named(scenario);
    k.v = verdict_named(v);
    std::getline(words >> std::ws, k.reason);
    std::istringstream rest(k.reason);
    if (std::string first; rest >> first && first == "flaky") {
        k.flaky = true;
        std::getline(rest >> std::ws, k.reason);
    }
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
    // A merge qualifies a name many machines share, NAME@HOST#ID (a name
    // of its own has no '@'): NAME and NAME@HOST name each of those too.
    for (size_t end : {platform.size(), platform.find('#'), platform.find('@')})
        if (end != std::string::npos && fnmatch(k.platform.c_str(), platform.substr(0, end).c_str(), 0) == 0)
            return true;
    return false;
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
    std::string text = whole_file(path);
    // The byte order mark some editors write first would be part of the
    // first line's platform, or make its comment none.
    if (text.starts_with("\xef\xbb\xbf"))
        text.erase(0, 3);
    std::istringstream in(text);
    std::vector<known_finding> found;
    unsigned number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        // A file with CRLF line ends (an editor's, a checkout's) means LF:
        // the carriage return would end the line's reason.
        if (line.ends_with('\r'))
            line.pop_back();
        std::istringstream words(line);
        known_finding k;
        if (!(words >> k.platform) || k.platform[0] == '#')
            continue;
        try {
            read_entry(words, k);
        } catch (const std::runtime_error &e) {
            throw std::runtime_error(path + ":" + std::to_string(number) + ": " + e.what());
        }
        k.line = number;
        found.push_back(k);
    }
    return found;
}

}  // namespace cancelexit
