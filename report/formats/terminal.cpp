#include "formats/terminal.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace cancelexit {
namespace {

bool set_and_not_empty(const char *value) { return value && *value; }

}  // namespace

bool capable_terminal(int fd) {
    const char *term = std::getenv("TERM");
    return isatty(fd) && term && *term && std::strcmp(term, "dumb") != 0;
}

bool colour_wanted(colour c, int fd) {
    if (c != colour::automatic)
        return c == colour::always;
    if (const char *forced = std::getenv("FORCE_COLOR"); set_and_not_empty(forced))
        return std::strcmp(forced, "0") != 0 && strcasecmp(forced, "false") != 0;
    return !set_and_not_empty(std::getenv("NO_COLOR")) && capable_terminal(fd);
}

size_t columns_of(int fd) {
    winsize size{};
    // A width of 0 counts as unknown, so the result is at least 1 and wipe_line's subtraction of
    // one cannot wrap around.
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

void wipe_line(int fd) {
    if (!isatty(fd))
        return;
    // One column short of the row: a space in the last one would wrap.
    std::string wipe = capable_terminal(fd) ? "\r\033[K" : "\r" + std::string(columns_of(fd) - 1, ' ') + "\r";
    if (write(fd, wipe.data(), wipe.size()) < 0) {
        // Nothing to be done about a terminal that cannot be written.
    }
}

}  // namespace cancelexit
