#include "known.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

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

}  // namespace

std::vector<known_finding> read_known(const std::string &path) {
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    std::vector<known_finding> found;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        std::istringstream words(line);
        known_finding k;
        std::string v;
        if (!(words >> k.platform) || k.platform[0] == '#')
            continue;
        if (!(words >> k.scenario >> v) || !find_scenario(k.scenario) || !verdict_named(v, k.v))
            throw std::runtime_error(path + ":" + std::to_string(number) +
                                     ": a known finding is PLATFORM SCENARIO VERDICT REASON, with a scenario of "
                                     "cancelexit --list and a verdict other than pass (e.g. musl unload skip "
                                     "dlclose keeps the module)");
        std::getline(words >> std::ws, k.reason);
        found.push_back(k);
    }
    if (in.bad())
        throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    return found;
}

}  // namespace cancelexit
