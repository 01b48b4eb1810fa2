// The scenario table as the report and the tests see it: the one table,
// scenarios/scenarios.h, as C++ values.
#pragma once

#include "scenarios/scenarios.h"

#include <array>
#include <string_view>

namespace cancelexit {

enum class host_kind { linked, loaded };

struct scenario {
    std::string_view name;
    host_kind host;
    int status;
    std::string_view out;
    std::string_view description;  // what the host does
    std::string_view id;           // as its code is named: scenarios/ID.c, and run_ID in it

    bool expects_failure() const { return status != 0; }
};

#define CANCELEXIT_LINKED host_kind::linked
#define CANCELEXIT_LOADED host_kind::loaded
#define CANCELEXIT_SCENARIO_ENTRY(id, name, host, status, out, does) scenario{name, CANCELEXIT_##host, status, out, does, #id},
inline constexpr std::array scenarios = {CANCELEXIT_SCENARIOS(CANCELEXIT_SCENARIO_ENTRY)};
#undef CANCELEXIT_SCENARIO_ENTRY
#undef CANCELEXIT_LINKED
#undef CANCELEXIT_LOADED

inline const scenario *find_scenario(std::string_view name) {
    for (const scenario &s : scenarios)
        if (s.name == name)
            return &s;
    return nullptr;
}

}  // namespace cancelexit
