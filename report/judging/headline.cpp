#include "headline.h"

#include <algorithm>
#include <array>
#include <regex>
#include <vector>

namespace cancelexit {
namespace {

// Of a line longer than this, only its start is looked at: what names a
// fault comes first, and a host's endless line costs no more than that.
constexpr size_t line_window = 4096;

// Each line cut to its window.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        lines.push_back(text.substr(0, std::min(end, line_window)));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return lines;
}

bool has(std::string_view line, std::string_view part) { return line.find(part) != std::string_view::npos; }

// "==123==" or "==123== ", as sanitizers and valgrind start their lines; 0
// when the line has no such prefix.
size_t checker_prefix(std::string_view line) {
    if (!line.starts_with("=="))
        return 0;
    size_t end = line.find("==", 2);
    if (end == std::string_view::npos || end == 2 || line.find_first_not_of("0123456789", 2) != end)
        return 0;
    return end + 2;
}

std::string_view trimmed(std::string_view line) {
    size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string_view::npos)
        return {};
    return line.substr(start, line.find_last_not_of(" \t\r") + 1 - start);
}

// A sanitizer's SUMMARY without the binary's path and build id in
// parentheses, which say where, not what.
std::string without_parentheses(std::string_view line) {
    std::string out;
    int depth = 0;
    for (char c : line) {
        if (c == '(')
            ++depth;
        else if (c == ')' && depth > 0)
            --depth;
        else if (depth == 0 && !(c == ' ' && !out.empty() && out.back() == ' '))
            out += c;
    }
    return std::string(trimmed(out));
}

std::string sanitizer_line(const std::vector<std::string_view> &lines) {
    for (std::string_view line : lines)
        if (size_t at = line.find("SUMMARY: "); at != std::string_view::npos && has(line, "Sanitizer"))
            return without_parentheses(line.substr(at));
    constexpr std::array faults = {"ERROR: ", "WARNING: ThreadSanitizer", "runtime error:", "Tracer caught signal",
                                   "Sanitizer has encountered a fatal error"};
    for (std::string_view line : lines)
        for (std::string_view fault : faults)
            if (has(line, fault) && (fault != "ERROR: " || has(line, "Sanitizer")))
                return std::string(trimmed(line.substr(checker_prefix(line))));
    return "";
}

// valgrind's first line of an error: "==123== " then text that is not part
// of a stack ("at 0x", "by 0x", indented), a thread's announcement or a
// separator.
std::string valgrind_line(const std::vector<std::string_view> &lines) {
    static const std::regex announcement(R"(Thread #?\d+( is the program's root thread| was created|:)$)");
    for (std::string_view line : lines) {
        size_t at = checker_prefix(line);
        if (at == 0 || at >= line.size() || line[at] != ' ')
            continue;
        std::string_view text = line.substr(at + 1);
        if (text.empty() || text[0] == ' ' || text.starts_with("---") ||
            (text.size() < 64 && std::regex_match(text.begin(), text.end(), announcement)))
            continue;
        return std::string(trimmed(text));
    }
    return "";
}

// An emulator's or C library's own last words.
std::string abort_line(const std::vector<std::string_view> &lines) {
    constexpr std::array said = {"uncaught target signal", "Fatal glibc error", "*** ", "Assertion", "must be installed for",
                                 "double free", "corrupted", "free(): ", "terminate called", "FATAL"};
    for (std::string_view line : lines)
        for (std::string_view words : said)
            if (has(line, words))
                return std::string(trimmed(line));
    return "";
}

std::string head_and_tail(const std::vector<std::string_view> &lines) {
    std::vector<std::string_view> said;
    for (std::string_view line : lines)
        if (!trimmed(line.substr(checker_prefix(line))).empty())
            said.push_back(trimmed(line.substr(checker_prefix(line))));
    if (said.empty())
        return "";
    if (said.size() == 1)
        return std::string(said.front());
    // Each half its share of the bound, so that the last line is not cut away.
    constexpr size_t half = (most_headline_bytes - 5) / 2;
    return shortened(said.front(), half) + " ... " + shortened(said.back(), half);
}

}  // namespace

std::string shortened(std::string_view line, size_t most) {
    if (line.size() <= most)
        return std::string(line);
    size_t cut = most - 3;
    // Not inside a character: back to the start of the one the cut is in.
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xc0) == 0x80)
        --cut;
    return std::string(line.substr(0, cut)) + "...";
}

std::string headline_of(std::string_view err, const std::string &otherwise) {
    std::vector<std::string_view> lines = lines_of(err);
    for (auto find : {sanitizer_line, valgrind_line, abort_line, head_and_tail})
        if (std::string line = find(lines); !line.empty())
            return line;
    return otherwise;
}

std::string sanitizer_report(std::string_view err) { return sanitizer_line(lines_of(err)); }

std::string normalised(std::string_view line) {
    static const std::regex address("0x[0-9a-fA-F]+"), pid("==[0-9]+=="),
        ids(R"(\b(pid|tid|PID|TID)([=: ]+)[0-9]+)");
    std::string out = std::regex_replace(std::string(line), address, "0x*");
    out = std::regex_replace(out, pid, "==PID==");
    return std::regex_replace(out, ids, "$1$2N");
}

}  // namespace cancelexit
