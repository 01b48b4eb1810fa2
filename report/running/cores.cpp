#include "running/cores.h"

#include "running/snapshot.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <unistd.h>
#include <sstream>
#include <string>
#include <vector>

namespace cancelexit {
namespace {

double cpus_of_affinity() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? double(online) : 1;
}

// One mount of a cgroup hierarchy: where it is, and which cgroup is its root.
struct cgroup_mount {
    std::string at, root;
};

// The hierarchy whose cgroup this process is in: cgroup v2's, or the v1
// hierarchy of the cpu controller; and this process's cgroup in it.
struct cpu_cgroup {
    cgroup_mount mount;
    std::string path;
    bool v2 = false;
};

bool lists(const std::string &commas, const std::string &word) {
    std::istringstream in(commas);
    for (std::string w; std::getline(in, w, ',');)
        if (w == word)
            return true;
    return false;
}

// "ID ID MAJ:MIN ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER"
std::vector<std::pair<cgroup_mount, std::pair<std::string, std::string>>> cgroup_mounts() {
    std::vector<std::pair<cgroup_mount, std::pair<std::string, std::string>>> found;
    std::istringstream in(read_whole("/proc/self/mountinfo"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point, word, type, source, super;
        fields >> id >> parent >> device >> root >> point;
        while (fields >> word && word != "-") {
        }
        if (fields >> type >> source >> super && (type == "cgroup" || type == "cgroup2"))
            found.push_back({{point, root}, {type, super}});
    }
    return found;
}

bool find_cpu_cgroup(cpu_cgroup &found) {
    std::istringstream in(read_whole("/proc/self/cgroup"));
    std::string v1_path, v2_path;
    bool in_v2 = false;
    for (std::string line; std::getline(in, line);) {
        size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        std::string controllers = line.substr(first + 1, second - first - 1), path = line.substr(second + 1);
        if (line.compare(0, first, "0") == 0 && controllers.empty())
            v2_path = path, in_v2 = true;
        else if (lists(controllers, "cpu"))
            v1_path = path;
    }
    for (const auto &[mount, kind] : cgroup_mounts()) {
        if (!v1_path.empty() && kind.first == "cgroup" && lists(kind.second, "cpu")) {
            found = {mount, v1_path, false};
            return true;
        }
    }
    for (const auto &[mount, kind] : cgroup_mounts())
        if (in_v2 && kind.first == "cgroup2") {
            found = {mount, v2_path, true};
            return true;
        }
    return false;
}

// The quota over the period at one cgroup folder; 0 when it sets none.
double quota_at(const std::string &dir, bool v2) {
    double quota = 0, period = 0;
    if (v2) {
        std::istringstream in(read_whole(dir + "/cpu.max"));
        std::string q;
        if (!(in >> q >> period) || q == "max")
            return 0;
        quota = std::atof(q.c_str());
    } else {
        quota = std::atof(read_whole(dir + "/cpu.cfs_quota_us").c_str());
        period = std::atof(read_whole(dir + "/cpu.cfs_period_us").c_str());
    }
    return quota > 0 && period > 0 ? quota / period : 0;
}

// The smallest quota from this process's cgroup up to the mount's root; 0
// when none is set.
double cgroup_quota() {
    cpu_cgroup c;
    if (!find_cpu_cgroup(c))
        return 0;
    // The path is seen from the cgroup namespace's root, which may be the
    // mount's root or within it.
    std::string path = c.path;
    if (c.mount.root != "/" && path.compare(0, c.mount.root.size(), c.mount.root) == 0)
        path = path.substr(c.mount.root.size());
    double least = 0;
    for (;;) {
        double quota = quota_at(c.mount.at + path, c.v2);
        if (quota > 0 && (least == 0 || quota < least))
            least = quota;
        if (path.empty() || path == "/")
            return least;
        path = path.substr(0, path.rfind('/'));
    }
}

}  // namespace

double usable_cores() {
    double cores = cpus_of_affinity(), quota = cgroup_quota();
    if (quota > 0)
        cores = std::min(cores, quota);
    return std::max(cores, 0.01);
}

double default_jobs() { return usable_cores() * runs_per_core; }

std::string cores_as_text(double cores) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", cores);
    std::string shown = text;
    shown.erase(shown.find_last_not_of('0') + 1);
    if (shown.back() == '.')
        shown.pop_back();
    return shown;
}

}  // namespace cancelexit
