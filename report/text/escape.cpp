#include "text/escape.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>

namespace cancelexit {

std::string hex_escaped(unsigned char byte) {
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02x", byte);
    return hex;
}

namespace {

// A format character that shows nothing yet changes what is shown or
// compared: a soft hyphen, a bidirectional mark, embedding, override or
// isolate (which reorder the text after them), a zero-width space, joiner
// or non-joiner, a word joiner or invisible operator, the byte order mark,
// an interlinear annotation mark, a tag character. The format characters
// that are seen (the Arabic number signs, the hieroglyph controls) are
// left out.
bool invisible(char32_t code) {
    constexpr std::pair<char32_t, char32_t> ranges[] = {
        {0xad, 0xad},     {0x61c, 0x61c},   {0x180e, 0x180e}, {0x200b, 0x200f},
        {0x202a, 0x202e}, {0x2060, 0x2064}, {0x2066, 0x206f}, {0xfeff, 0xfeff},
        {0xfff9, 0xfffb}, {0xe0001, 0xe0001}, {0xe0020, 0xe007f},
    };
    return std::any_of(std::begin(ranges), std::end(ranges),
                       [code](const auto &r) { return code >= r.first && code <= r.second; });
}

// The length of the character at bytes[i] when every reader takes it as
// itself: a terminal (no C0 or C1 control, no DEL, nothing invisible that
// reorders or hides text), an XML 1.0 or a YAML parser (strict UTF-8: the
// shortest form, no surrogate, nothing past U+10FFFF, no noncharacter, no
// line or paragraph separator); 0 when it is not one.
size_t plain_character(std::string_view bytes, size_t i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80)
        return c >= 0x20 && c != 0x7f;
    size_t length = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    if (length == 0 || i + length > bytes.size())
        return 0;
    char32_t code = c & (0x7f >> length);
    for (size_t k = 1; k < length; ++k) {
        unsigned char next = static_cast<unsigned char>(bytes[i + k]);
        if ((next >> 6) != 2)
            return 0;
        code = code << 6 | (next & 0x3f);
    }
    constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    auto within = [code](char32_t from, char32_t to) { return code >= from && code <= to; };
    bool plain = code >= least[length] && code >= 0xa0 && code <= 0x10ffff && !within(0xd800, 0xdfff) &&
                 !within(0xfdd0, 0xfdef) && (code & 0xfffe) != 0xfffe && !within(0x2028, 0x2029) &&
                 !invisible(code);
    return plain ? length : 0;
}

// `raw`: the control characters kept as they are.
std::string escape(std::string_view bytes, std::string_view backslashed, bool line_end_as_n, std::string_view raw) {
    // Printable ASCII that is not backslashed is copied a run at a time:
    // most of what is escaped is nothing else.
    auto as_is = [backslashed](char c) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f)
            return false;
        for (char b : backslashed)
            if (b == c)
                return false;
        return true;
    };
    std::string q;
    q.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        size_t run = i;
        while (run < bytes.size() && as_is(bytes[run]))
            ++run;
        if (run > i) {
            q.append(bytes, i, run - i);
            i = run;
            continue;
        }
        char c = bytes[i];
        size_t plain = plain_character(bytes, i);
        if (c == '\n' && line_end_as_n)
            q += "\\n";
        else if (c != 0 && backslashed.find(c) != std::string_view::npos)
            q += {'\\', c};
        else if (plain > 0 || (c != 0 && raw.find(c) != std::string_view::npos))
            q.append(bytes.substr(i, std::max<size_t>(plain, 1)));
        else
            q += hex_escaped(static_cast<unsigned char>(c));
        i += std::max<size_t>(plain, 1);
    }
    return q;
}

}  // namespace

std::string escaped(std::string_view bytes, std::string_view backslashed, bool line_end_as_n) {
    return escape(bytes, backslashed, line_end_as_n, "");
}

std::string escaped_lines(std::string_view bytes) { return escape(bytes, "", false, "\n\t"); }

std::string quoted(std::string_view bytes) { return "\"" + escaped(bytes) + "\""; }

namespace {

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool one_of(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

// Whether an '@' at text[at] ends the local part of an address that the
// autolink extension would link, as far as can be told: a part before it,
// and a dotted domain after it. A backslash cannot stop that, since the
// extension reads the text once its escapes are undone.
bool address_at(std::string_view text, size_t at) {
    if (at == 0 || !(ascii_alnum(text[at - 1]) || one_of(".+-_", text[at - 1])))
        return false;
    for (size_t i = at + 1; i < text.size() && (ascii_alnum(text[i]) || one_of(".-_", text[i])); ++i)
        if (text[i] == '.' && i > at + 1 && i + 1 < text.size() && ascii_alnum(text[i + 1]))
            return true;
    return false;
}

bool after_www(std::string_view text, size_t at) {
    if (at < 3)
        return false;
    for (size_t i = at - 3; i < at; ++i)
        if (text[i] != 'w' && text[i] != 'W')
            return false;
    return true;
}

// The length of what makes the start of a line a block of its own: "#",
// ">", "+", "-", "=", or a number and "." or ")" (an ordered list); 0 when
// nothing does. Its last character is the one backslashed.
size_t block_mark(std::string_view text) {
    if (!text.empty() && one_of("#>+-=", text[0]))
        return 1;
    size_t digits = 0;
    while (digits < text.size() && digits < 10 && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    return digits > 0 && digits < text.size() && (text[digits] == '.' || text[digits] == ')') ? digits + 1 : 0;
}

}  // namespace

std::string markdown_text(std::string_view text, bool starts_block) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    size_t i = 0;
    if (starts_block && !text.empty() && text[0] == ' ') {
        out += "&#32;";  // spaces that would indent the line into code
        i = 1;
    } else if (size_t mark = starts_block ? block_mark(text) : 0) {
        out.append(text.substr(0, mark - 1)).append("\\").append(1, text[mark - 1]);
        i = mark;
    }
    for (; i < text.size(); ++i) {
        char c = text[i];
        bool inside_word = i > 0 && i + 1 < text.size() && ascii_alnum(text[i - 1]) && ascii_alnum(text[i + 1]);
        if (c == '@' && address_at(text, i))
            out += "<!-- -->";
        else if (one_of("\\`*~[]<>&|", c) || (c == '_' && !inside_word) ||
                 (c == ':' && i + 1 < text.size() && text[i + 1] != ' ') || (c == '.' && after_www(text, i)))
            out += '\\';
        out += c;
    }
    return out;
}

std::string markdown_code(std::string_view text) {
    size_t longest = 0, run = 0;
    for (char c : text)
        longest = std::max(longest, run = c == '`' ? run + 1 : 0);
    const std::string fence(longest + 1, '`');
    // A space each side, which the span drops, keeps a backtick or a space
    // at either end.
    bool padded = !text.empty() && (text.front() == '`' || text.back() == '`' || text.front() == ' ' || text.back() == ' ');
    const char *pad = padded ? " " : "";
    return fence + pad + std::string(text) + pad + fence;
}

}  // namespace cancelexit
