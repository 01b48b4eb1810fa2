// Text from outside (a host's output, a platform's name, a reason) made
// safe to show: on a terminal, and in every format.
#pragma once

#include <string>
#include <string_view>

namespace cancelexit {

// Quotes bytes for a one-line message: "cancel failed\n".
std::string quoted(std::string_view bytes);
// For a string, too: std::quoted, found by the argument's namespace, would
// otherwise win for it (gcc 14's library, with its string& overload).
inline std::string quoted(const std::string &bytes) { return quoted(std::string_view(bytes)); }
inline std::string quoted(std::string &bytes) { return quoted(std::string_view(bytes)); }

// The same escapes without the quotes, for a line of another program's
// output, or a name or reason from outside, shown on a terminal or in any
// format: nothing in it can move the cursor, retitle the window or make a
// document invalid. Each byte that is not part of a plain character (valid
// UTF-8, neither a control, a noncharacter, a separator nor an invisible
// format character such as a bidirectional override) becomes \xNN
// (a line end \n, unless line_end_as_n is false), and each of `backslashed`
// gets a backslash, as each format needs. Escaped text is escaped again
// unchanged when `backslashed` is empty.
std::string escaped(std::string_view bytes, std::string_view backslashed = "\"\\", bool line_end_as_n = true);

// The same for text shown as lines (an XML element, a YAML string): line
// ends and tabs kept, nothing backslashed.
std::string escaped_lines(std::string_view bytes);

// Text from outside as GitHub-flavoured markdown shows it, character for
// character, of text escaped as above (no line end or control character):
// nothing in it becomes markup. Each character that could be (HTML, an
// entity, a table's pipe, emphasis, strikethrough, a link, an image, a code
// span) is backslashed; an extended autolink (www., a scheme's colon, an
// e-mail address) is broken where it would start. `starts_block`: the
// text opens a list item's line, where it could also make a heading, a
// quote, a list, a rule or indented code.
std::string markdown_text(std::string_view text, bool starts_block = false);

// The same text as one code span: opened and closed by a run of backticks
// longer than any it holds, which nothing inside one can end.
std::string markdown_code(std::string_view text);

// "\x1b" for the byte 0x1b.
std::string hex_escaped(unsigned char byte);

}  // namespace cancelexit
