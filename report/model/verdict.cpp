/*
 * Gives each verdict its word; the switch has no default, and a value outside the enum comes out
 * as "?".
 */
#include "model/verdict.h"

namespace cancelexit {

std::string_view to_string(verdict v) {
    switch (v) {
    case verdict::pass: return "pass";
    case verdict::fail: return "fail";
    case verdict::hang: return "hang";
    case verdict::crash: return "crash";
    case verdict::skip: return "skip";
    case verdict::error: return "error";
    }
    return "?";
}

}  // namespace cancelexit
