// JSON text as the report writes it: as nlohmann-json dumps its values (a
// text's escapes, a number's digits), without building the value first.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace cancelexit::json_text {

// A text, quoted and escaped, added to `to`. Output of a broken platform
// need not be UTF-8: bytes that are not become U+FFFD, so that the report
// stays valid.
void add_text(std::string &to, std::string_view text);

template <typename Whole> void add_whole(std::string &to, Whole n) {
    char digits[24];
    to.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

// A number of seconds as the library writes a double (its own shortest
// digits); null when it is not finite.
void add_seconds(std::string &to, double seconds);

}  // namespace cancelexit::json_text
