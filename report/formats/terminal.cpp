#include "terminal.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>

namespace cancelexit {
namespace {

// The widest progress line, which a terminal without line clearing gets
// overwritten with spaces.
constexpr size_t widest_line = 100;

}  // namespace

bool utf8_locale() {
    static const bool utf8 = [] {
        const char *locale = nullptr;
        for (const char *name : {"LC_ALL", "LC_CTYPE", "LANG"})
            if (const char *value = std::getenv(name); value && *value) {
                locale = value;
                break;
            }
        if (!locale)
            return false;
        const char *codeset = std::strchr(locale, '.');
        if (!codeset)
            return false;
        std::string name(codeset + 1, std::strcspn(codeset + 1, "@"));
        return strcasecmp(name.c_str(), "UTF-8") == 0 || strcasecmp(name.c_str(), "utf8") == 0;
    }();
    return utf8;
}

std::string_view ellipsis() { return utf8_locale() ? "…" : "..."; }

bool capable_terminal(int fd) {
    const char *term = std::getenv("TERM");
    return isatty(fd) && term && *term && std::strcmp(term, "dumb") != 0;
}

void wipe_line(int fd) {
    if (!isatty(fd))
        return;
    std::string wipe = capable_terminal(fd) ? "\r\033[K" : "\r" + std::string(widest_line, ' ') + "\r";
    if (write(fd, wipe.data(), wipe.size()) < 0) {
        // Nothing to be done about a terminal that cannot be written.
    }
}

}  // namespace cancelexit
