// What scripts/matrix does before the platforms of a file can run, as
// `cancelexit --platforms FILE --prepare` prints it: one JSON object a line,
// every word of a command a string of an array, so that nothing of the
// file is ever read back as shell code.

#include "running/cost.h"
#include "running/platforms_file.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace cancelexit {
namespace {

using json = nlohmann::ordered_json;

// A platform's step, with what one of its runs costs (for dealing
// platforms out to shards) and what the file says of it.
json platform_step(const char *step, const file_platform &f) {
    return {{"step", step}, {"platform", f.p.name}, {"ci_repeat", f.ci_repeat}, {"cost", cost_of_a_run(f.p)},
            {"seconds", f.p.seconds > 0 ? json(f.p.seconds) : json()}, {"cpu", f.p.cpu}};
}

// A platform whose programs are missing, or that needs sources the file
// does not have, is shown as such, never fetched nor built.
bool can_be_prepared(const platform &p) {
    return p.unavailable.rfind("not installed: apt-get", 0) != 0 &&
           p.unavailable.rfind("not installed: it needs the cancelexit sources", 0) != 0;
}

}  // namespace

std::string preparation_of(const std::vector<file_platform> &file, const std::vector<platform> &picked) {
    std::vector<json> steps;
    auto once = [&](const json &step) {
        if (std::find(steps.begin(), steps.end(), step) == steps.end())
            steps.push_back(step);
    };
    // A build once, with every platform whose host it builds: a build that
    // fails is theirs to show as not run, and the others run.
    auto build_for = [&](const file_platform &f) {
        for (json &step : steps)
            if (step["step"] == "build" && step["folder"] == f.needs.build_folder) {
                step["platforms"].push_back(f.p.name);
                return;
            }
        steps.push_back({{"step", "build"}, {"folder", f.needs.build_folder}, {"configure", f.needs.configure},
                         {"platforms", {f.p.name}}});
    };
    for (const platform &p : picked)
        for (const file_platform &f : file)
            if (f.p.name == p.name) {
                // A kernel that cannot be booted here is the report's to
                // run, and so shown as not run.
                if (f.boot.empty() || !can_be_prepared(p))
                    once(platform_step("repeat", f));
                if (!can_be_prepared(p))
                    continue;
                if (!f.needs.fetch.empty())
                    once({{"step", "fetch"}, {"args", f.needs.fetch}});
                if (!f.needs.configure.empty())
                    build_for(f);
                if (!f.boot.empty()) {
                    json kernel = platform_step("kernel", f);
                    kernel["boot"] = f.boot;
                    once(kernel);
                }
            }
    std::string text;
    for (const json &step : steps)
        text += step.dump() + "\n";
    return text;
}

}  // namespace cancelexit
