/*
 * Turns words of a report back into the values they were written from, by trying each known name
 * in turn, and for a stream by finding the mark whose number fits.
 */
#include "merging/result_words.h"

#include <algorithm>

namespace cancelexit {

int signal_number(const std::string &name) {
    for (int s = 1; s < 65; ++s)
        if (signal_name(s) == name)
            return s;
    return 0;
}

std::optional<verdict> verdict_named(const std::string &name) {
    for (verdict v : all_verdicts)
        if (to_string(v) == name)
            return v;
    return std::nullopt;
}

std::pair<std::string, capture> as_captured(std::string text, uint64_t bytes) {
    static const std::string opening = "\n[... ", closing = " bytes left out ...]\n";
    size_t first = text.size() > opening.size() + closing.size() ? text.find(opening) : std::string::npos;
    // A program may print something like the mark itself, so each candidate is tried against the
    // count. "abc", a mark of 90 and "xyz" with 96 bytes in all fit, as 96 - 6 is 90, and give
    // "abcxyz" cut at 3.
    for (size_t at = first; at != std::string::npos; at = text.find(opening, at + 1)) {
        size_t digits = at + opening.size(), end = text.find_first_not_of("0123456789", digits);
        if (end == std::string::npos || end == digits || text.compare(end, closing.size(), closing) != 0)
            continue;
        std::string without = text.substr(0, at) + text.substr(end + closing.size());
        if (bytes > without.size() && std::to_string(bytes - without.size()) == text.substr(digits, end - digits))
            return {without, capture{bytes, at}};
    }
    // Without a fitting mark the text is whole. Its size is taken before the move, and a smaller
    // byte count is raised to it.
    uint64_t size = text.size();
    return {std::move(text), capture{std::max<uint64_t>(bytes, size), size}};
}

}  // namespace cancelexit
