#include "formats/json_text.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace cancelexit::json_text {

// A text of ASCII alone, as most are, is escaped here as the library
// escapes it (its own way costs more than all the rest of a result); any
// other goes to the library, which checks its UTF-8.
void add_text(std::string &to, std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return void(to += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    static const char hex[] = "0123456789abcdef";
    to += '"';
    size_t plain = 0;  // where the run of bytes written as they are starts
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        to.append(text, plain, i - plain);
        plain = i + 1;
        switch (c) {
        case '"': to += "\\\""; break;
        case '\\': to += "\\\\"; break;
        case '\b': to += "\\b"; break;
        case '\t': to += "\\t"; break;
        case '\n': to += "\\n"; break;
        case '\f': to += "\\f"; break;
        case '\r': to += "\\r"; break;
        default: to += {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        }
    }
    to.append(text, plain);
    to += '"';
}

// Its own shortest digits, without its serializer, which costs more than a
// whole result.
void add_seconds(std::string &to, double seconds) {
    if (!std::isfinite(seconds))
        return void(to += "null");
    char digits[64];
    to.append(digits, nlohmann::detail::to_chars(digits, digits + sizeof digits, seconds));
}

}  // namespace cancelexit::json_text
