/*
 * Lists an identity's parts under fixed labels and joins the non-empty ones into one line, so that
 * a part added to the list shows in the line too.
 */
#include "formats/platform_identity.h"

namespace cancelexit {

std::vector<identity_part> identity_parts(const identity &id) {
    return {{"C library", id.c_library}, {"machine", id.machine},  {"compiler", id.compiler},
            {"emulator", id.emulator},   {"kernel", id.kernel},    {"accelerator", id.accelerator}};
}

std::string identity_line(const identity &id) {
    std::string line;
    for (const identity_part &part : identity_parts(id))
        if (!part.value.empty())
            line += (line.empty() ? "" : ", ") + part.label + " " + part.value;
    return line;
}

}  // namespace cancelexit
