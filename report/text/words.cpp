/*
 * Splits a command line into words and quotes words back into a line. shell_words walks the line
 * once, gathering a word until an unquoted blank or the end finishes it. In the other direction
 * shell_line builds on shell_joined, which passes each word through shell_quoted; shell_words
 * reads the result back as the same words.
 */
#include "text/words.h"

#include <string_view>
#include <unistd.h>

namespace cancelexit {
namespace {

// The empty word is not plain: left unquoted, it would vanish from the line.
bool plain_word(const std::string &word) {
    return !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                                   "@%+=:,./_-") == std::string::npos;
}

}  // namespace

std::string working_directory() {
    char here[4096];
    return getcwd(here, sizeof here) ? here : ".";
}

std::optional<std::vector<std::string>> shell_words(const std::string &line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            // The flag decides, not the word's length, so '' yields an empty word.
            if (in_word)
                words.push_back(std::move(word));
            // A moved-from string's contents are unspecified, so it is cleared before reuse.
            word.clear();
            in_word = false;
            continue;
        }
        in_word = true;
        if (c == '\\') {
            if (++i == line.size())
                return std::nullopt;
            if (line[i] != '\n')
                word += line[i];
        } else if (c == '\'') {
            size_t end = line.find('\'', i + 1);
            if (end == std::string::npos)
                return std::nullopt;
            word += line.substr(i + 1, end - i - 1);
            i = end;
        } else if (c == '"') {
            for (++i;; ++i) {
                if (i == line.size())
                    return std::nullopt;
                if (line[i] == '"')
                    break;
                // Before any other character the backslash itself is kept: "a\b" stays a\b.
                if (line[i] == '\\' && i + 1 < line.size() && std::string_view("\"\\$`\n").find(line[i + 1]) != std::string_view::npos) {
                    if (line[++i] != '\n')
                        word += line[i];
                } else {
                    word += line[i];
                }
            }
        } else {
            word += c;
        }
    }
    if (in_word)
        words.push_back(std::move(word));
    return words;
}

std::string shell_quoted(const std::string &word) {
    if (plain_word(word))
        return word;
    std::string q = "'";
    // Single quotes cannot hold a single quote, so it closes them, adds an escaped one and
    // reopens: it's becomes 'it'\''s'.
    for (char c : word)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string shell_joined(const std::vector<std::string> &words) {
    std::string line;
    // An empty word is quoted as '', so the line is empty only before the first word.
    for (const std::string &word : words)
        line += (line.empty() ? "" : " ") + shell_quoted(word);
    return line;
}

std::string shell_line(const std::string &directory, const std::vector<std::string> &argv) {
    return "cd " + shell_quoted(directory) + " && " + shell_joined(argv) + " </dev/null";
}

}  // namespace cancelexit
