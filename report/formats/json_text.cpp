#include "formats/json_text.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

namespace cancelexit::json_text {

namespace {

constexpr uint64_t each_byte(unsigned char c) { return 0x0101010101010101ULL * c; }

// Whether any of the 8 bytes is a control character, '"', '\\' or not
// ASCII: the bytes a text cannot be written as they are.
bool needs_a_look(uint64_t bytes) {
    constexpr uint64_t high = each_byte(0x80);
    auto zero_in = [](uint64_t x) { return (x - each_byte(1)) & ~x & high; };
    return ((bytes | ((bytes - each_byte(0x20)) & ~bytes) | zero_in(bytes ^ each_byte('"')) |
             zero_in(bytes ^ each_byte('\\'))) &
            high) != 0;
}

// Where the first byte that needs escaping, or is not ASCII, is from `i`
// on; the text's size when there is none. Eight bytes at a time: most of a
// report's text is a host's plain output.
size_t next_special(std::string_view text, size_t i) {
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t bytes;
        std::memcpy(&bytes, text.data() + i, 8);
        if (needs_a_look(bytes))
            break;
    }
    for (; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80)
            return i;
    }
    return i;
}

}  // namespace

// A text of ASCII alone, as most are, is escaped here as the library
// escapes it (its own way costs more than all the rest of a result); any
// other goes to the library, which checks its UTF-8.
void add_text(std::string &to, std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    const size_t start = to.size();
    to += '"';
    for (size_t plain = 0;;) {  // where the run of bytes written as they are starts
        size_t i = next_special(text, plain);
        to.append(text, plain, i - plain);
        if (i == text.size())
            break;
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            to.resize(start);
            return void(to += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        }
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
