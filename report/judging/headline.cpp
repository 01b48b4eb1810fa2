#include "judging/headline.h"

#include <algorithm>
#include <array>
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

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_word(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// The end of the run of characters that `is` takes from `at` on.
template <typename Takes> size_t end_of(std::string_view text, size_t at, Takes is) {
    while (at < text.size() && is(text[at]))
        ++at;
    return at;
}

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

// "Thread #3 was created", "Thread 1 is the program's root thread",
// "Thread #2:": valgrind's announcement of a thread, not an error.
bool thread_announcement(std::string_view text) {
    if (!text.starts_with("Thread "))
        return false;
    size_t at = 7 + (text.substr(7, 1) == "#"), digits = end_of(text, at, is_digit);
    std::string_view rest = text.substr(digits);
    return digits > at && (rest == " is the program's root thread" || rest == " was created" || rest == ":");
}

// valgrind's first line of an error: "==123== " then text that is not part
// of a stack ("at 0x", "by 0x", indented), a thread's announcement or a
// separator.
std::string valgrind_line(const std::vector<std::string_view> &lines) {
    for (std::string_view line : lines) {
        size_t at = checker_prefix(line);
        if (at == 0 || at >= line.size() || line[at] != ' ')
            continue;
        std::string_view text = line.substr(at + 1);
        if (text.empty() || text[0] == ' ' || text.starts_with("---") ||
            thread_announcement(text))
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

// Each "0x" and hex digits as "0x*".
std::string addresses_left_out(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (size_t i = 0; i < line.size();) {
        if (line.compare(i, 2, "0x") == 0 && i + 2 < line.size() && is_hex(line[i + 2])) {
            out += "0x*";
            i = end_of(line, i + 2, is_hex);
        } else {
            out += line[i++];
        }
    }
    return out;
}

// Each "==" digits "==" (a checker's process id) as "==PID==".
std::string pids_left_out(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (size_t i = 0; i < line.size();) {
        size_t digits = line.compare(i, 2, "==") == 0 ? end_of(line, i + 2, is_digit) : i;
        if (digits > i + 2 && line.compare(digits, 2, "==") == 0) {
            out += "==PID==";
            i = digits + 2;
        } else {
            out += line[i++];
        }
    }
    return out;
}

// Each number after a word "pid", "tid", "PID" or "TID" and one or more
// of "=", ":" and " " as "N": "tid=4711" as "tid=N".
std::string ids_left_out(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (size_t i = 0; i < line.size();) {
        std::string_view word = line.substr(i, 3);
        bool named = (word == "pid" || word == "tid" || word == "PID" || word == "TID") && (i == 0 || !is_word(line[i - 1]));
        size_t between = named ? end_of(line, i + 3, [](char c) { return c == '=' || c == ':' || c == ' '; }) : i;
        size_t digits = between > i + 3 ? end_of(line, between, is_digit) : between;
        if (digits > between) {
            out.append(line.substr(i, between - i)) += 'N';
            i = digits;
        } else {
            out += line[i++];
        }
    }
    return out;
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
    // Each rule only where its mark is: most lines ("status 1, stdout ...")
    // have none.
    std::string out(line);
    if (has(out, "0x"))
        out = addresses_left_out(out);
    if (has(out, "=="))
        out = pids_left_out(out);
    if (has(out, "id") || has(out, "ID"))
        out = ids_left_out(out);
    return out;
}

}  // namespace cancelexit
