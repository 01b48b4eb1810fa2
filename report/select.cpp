/*
 * Turns a comma-separated pattern list into indexes of names, and words the hint for a name that
 * is not known. pick matches each pattern against the whole list with fnmatch and throws
 * usage_error when one matches nothing. For a pattern without wildcards the message goes through
 * suggestion, which asks near_name, which ranks the list by slips. Patterns that leave names out
 * are gathered during the pass and applied after it, so their place in the list does not matter.
 */
#include "select.h"

#include "report.h"

#include <algorithm>
#include <fnmatch.h>
#include <sstream>

namespace cancelexit {
namespace {

bool is_glob(const std::string &pattern) { return pattern.find_first_of("*?[") != std::string::npos; }

// Slips of the optimal string alignment distance: insertions, deletions,
// changes and swaps of neighbours.
size_t slips(std::string_view a, std::string_view b) {
    // d[i][j] is the distance between the first i letters of a and the first j of b; the extra row
    // and column stand for the empty prefix.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t changed = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + changed});
            // A swap costs one slip instead of two changes: for "retrun" and "return", d[5][5] is
            // d[3][3] + 1 = 1. The bounds come first because j - 2 would wrap at 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

}  // namespace

std::string near_name(std::string_view wrong, const std::vector<std::string> &known) {
    // One slip in three letters, at least one: "retrun" is "return", while a
    // short word is not taken for any other short word.
    const size_t allowed = std::max<size_t>(1, wrong.size() / 3);
    // Starts one past the limit, so a result still there at the end means no name was near enough.
    size_t best = allowed + 1;
    std::string nearest;
    bool tied = false;
    for (const std::string &name : known) {
        size_t n = slips(wrong, name);
        if (n < best) {
            best = n;
            nearest = name;
            // A strictly nearer name settles any tie between farther ones.
            tied = false;
        } else if (n == best && name != nearest) {
            tied = true;
        }
    }
    return tied || best > allowed ? "" : nearest;
}

std::string suggestion(std::string_view wrong, const std::vector<std::string> &known, const std::string &see) {
    std::string nearest = near_name(wrong, known);
    if (nearest.empty())
        return see.empty() ? "" : " (see " + see + ")";
    return " (did you mean " + nearest + (see.empty() ? "?)" : "? see " + see + ")");
}

std::vector<size_t> pick(const std::vector<std::string> &names, const std::string &patterns, const std::string &what,
                         const std::string &listed_by) {
    std::vector<size_t> taken;
    std::vector<std::string> left_out;
    bool any_taken = false;
    std::istringstream in(patterns);
    for (std::string pattern; std::getline(in, pattern, ',');) {
        if (pattern.empty())
            continue;
        bool leave_out = pattern[0] == '!';
        std::string glob = leave_out ? pattern.substr(1) : pattern;
        std::vector<size_t> matched;
        for (size_t i = 0; i < names.size(); ++i)
            if (fnmatch(glob.c_str(), names[i].c_str(), 0) == 0)
                matched.push_back(i);
        if (matched.empty())
            throw usage_error(is_glob(glob) ? "no " + what + " matches '" + glob + "' (see " + listed_by + ")"
                                            : "unknown " + what + " '" + glob + "'" + suggestion(glob, names, listed_by));
        // Checked for a match above like the others, so a misspelt exclusion is an error too.
        if (leave_out) {
            left_out.push_back(glob);
            continue;
        }
        any_taken = true;
        for (size_t i : matched) {
            bool known = std::find(taken.begin(), taken.end(), i) != taken.end();
            // A name written out twice is a slip; globs overlap by nature.
            if (known && !is_glob(glob))
                throw usage_error(what + " '" + glob + "' is named twice");
            if (!known)
                taken.push_back(i);
        }
    }
    if (!any_taken)
        for (size_t i = 0; i < names.size(); ++i)
            taken.push_back(i);
    // With "exit" and "exit-thread" listed, both "!exit,exit*" and "exit*,!exit" leave just
    // "exit-thread".
    std::erase_if(taken, [&](size_t i) {
        return std::any_of(left_out.begin(), left_out.end(),
                           [&](const std::string &glob) { return fnmatch(glob.c_str(), names[i].c_str(), 0) == 0; });
    });
    if (taken.empty())
        throw usage_error("'" + patterns + "' leaves no " + what + " to run");
    return taken;
}

}  // namespace cancelexit
