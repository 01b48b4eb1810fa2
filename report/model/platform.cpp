/*
 * Judges by file name whether a wrapper word before the host is a remote one, and lists family and
 * kind for patterns to match.
 */
#include "model/platform.h"

#include <string_view>

namespace cancelexit {

bool is_remote(const platform &p) {
    for (size_t i = 0; i + 1 < p.command.size(); ++i) {
        std::string_view word = p.command[i];
        std::string_view name = word.substr(word.rfind('/') == std::string_view::npos ? 0 : word.rfind('/') + 1);
        if (name == "ssh" || name == "cancelexit-remote")
            return true;
    }
    return false;
}

attributes attributes_of(const platform &p) { return {{"family", p.family}, {"kind", p.kind}}; }

}  // namespace cancelexit
