/*
 * Splits a command line into words in one pass over its characters. Quoted and unquoted pieces
 * that touch join into one word (a'b c'd gives ab cd), since only an unquoted blank or the end of
 * the line finishes it. An unclosed quote or a trailing backslash gives up the whole result, words
 * already gathered included.
 */
#include "words.h"

#include <string_view>

namespace cancelexit {

std::optional<std::vector<std::string>> shell_words(const std::string &line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            // In a run of blanks only the first one ends a word; the rest find the flag false.
            if (in_word)
                words.push_back(std::move(word));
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
            // Left on the closing quote, which the loop's own increment steps past.
            i = end;
        } else if (c == '"') {
            for (++i;; ++i) {
                if (i == line.size())
                    return std::nullopt;
                if (line[i] == '"')
                    break;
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

}  // namespace cancelexit
