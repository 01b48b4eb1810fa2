/*
 * Decides once per process, from the environment alone, whether the locale names UTF-8; later
 * changes to the variables are not seen.
 */
#include "text/locale.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace cancelexit {

bool utf8_locale() {
    static const bool utf8 = [] {
        const char *locale = nullptr;
        // An empty variable counts as unset, so the next one is asked.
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
        // A modifier is cut off: "de_DE.UTF-8@euro" leaves "UTF-8".
        std::string name(codeset + 1, std::strcspn(codeset + 1, "@"));
        return strcasecmp(name.c_str(), "UTF-8") == 0 || strcasecmp(name.c_str(), "utf8") == 0;
    }();
    return utf8;
}

}  // namespace cancelexit
