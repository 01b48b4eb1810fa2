/*
 * Turns comma-separated patterns into a choice among names, and a pattern that cannot be right
 * into a usage_error with a hint. pick is the strict path: check_keys refuses unknown keys first,
 * then each pattern must match something, and the result is a list of indices into the caller's
 * names. picked asks the question of a single name and raises no error. Both go through matches,
 * which sends KEY=GLOB to the attributes and other patterns to the name. near_name supplies the
 * hints, from the slips between two words.
 */
#include "model/select.h"

#include "model/options.h"
#include "model/platform.h"

#include <algorithm>
#include <fnmatch.h>
#include <sstream>

namespace cancelexit {
namespace {

// A '=' counts as well, so that "kind=kernel" may, like a glob, take what an earlier pattern took
// without being called named twice.
bool is_glob(const std::string &pattern) { return pattern.find_first_of("*?[=") != std::string::npos; }

bool glob_matches(const std::string &glob, const std::string &text) { return fnmatch(glob.c_str(), text.c_str(), 0) == 0; }

// "family=checkers": the key, and the glob of its value; no key for a name's glob.
std::pair<std::string, std::string> split_pattern(std::string_view pattern) {
    // The first '=' divides, so a value may hold more of them: "a=b=c" is key "a" and glob "b=c".
    size_t eq = pattern.find('=');
    if (eq == std::string_view::npos)
        return {"", std::string(pattern)};
    return {std::string(pattern.substr(0, eq)), std::string(pattern.substr(eq + 1))};
}

const std::string *value_of(const attributes &of, const std::string &key) {
    for (const auto &[k, v] : of)
        if (k == key)
            return &v;
    return nullptr;
}

std::string keys_text(const attributes &keys) {
    std::string text;
    for (size_t i = 0; i < keys.size(); ++i)
        text += (i == 0 ? "" : i + 1 == keys.size() ? " or " : ", ") + keys[i].first + "=";
    return text;
}

// Slips of the optimal string alignment distance: insertions, deletions,
// changes and swaps of neighbours.
size_t slips(std::string_view a, std::string_view b) {
    // Three rows of the table are all it looks back on: this one, the one
    // before, and the one before that (a swap), whose place is the next's.
    std::vector<size_t> rows(3 * (b.size() + 1));
    // Row i + 1 shares its place with row i - 2: with i = 3, row(4) and row(1) are both place 1,
    // so `swap` still holds row 1 until the next round overwrites it.
    auto row = [&](size_t i) { return rows.data() + (i % 3) * (b.size() + 1); };
    for (size_t j = 0; j <= b.size(); ++j)
        row(0)[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t *d = row(i), *up = row(i - 1), *swap = row(i + 1);
        d[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t changed = a[i - 1] == b[j - 1] ? 0 : 1;
            d[j] = std::min({up[j] + 1, d[j - 1] + 1, up[j - 1] + changed});
            // Swapped neighbours cost one slip from two rows and two columns back: "retrun" is 1
            // from "return", where changing both letters would cost 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[j] = std::min(d[j], swap[j - 2] + 1);
        }
    }
    return row(a.size())[b.size()];
}

}  // namespace


bool matches(std::string_view pattern, const std::string &name, const attributes &of) {
    auto [key, glob] = split_pattern(pattern);
    if (key.empty())
        return glob_matches(glob, name);
    // A key that the attributes lack matches nothing, not even with the glob "*".
    const std::string *value = value_of(of, key);
    return value && glob_matches(glob, *value);
}

bool picked(const std::vector<std::string> &patterns, const std::string &name, const attributes &of) {
    // One '!' pattern that matches settles it, wherever it stands in the list. With only '!'
    // patterns, or none at all, whatever they do not leave out is picked.
    bool any_taking = false, taken = false;
    for (const std::string &pattern : patterns) {
        bool leave_out = !pattern.empty() && pattern[0] == '!';
        if (leave_out && matches(std::string_view(pattern).substr(1), name, of))
            return false;
        any_taking = any_taking || !leave_out;
        taken = taken || (!leave_out && matches(pattern, name, of));
    }
    return taken || !any_taking;
}

// Run before any matching, so that a mistyped key is reported as such, with the keys there are,
// rather than as a value that nothing has.
void check_keys(const std::string &patterns, const attributes &keys, const std::string &what) {
    std::istringstream in(patterns);
    for (std::string pattern; std::getline(in, pattern, ',');) {
        if (pattern.empty())
            continue;
        auto [key, glob] = split_pattern(pattern[0] == '!' ? pattern.substr(1) : pattern);
        if (key.empty() || value_of(keys, key))
            continue;
        std::vector<std::string> known;
        for (const auto &[k, v] : keys)
            known.push_back(k);
        std::string near = near_name(key, known);
        throw usage_error("'" + pattern + "' names a " + what + "'s " + key + ", which a " + what + " has not (" +
                          (near.empty() ? "" : "did you mean " + near + "=? ") + "a " + what +
                          " is picked by its name" + (keys.empty() ? "" : " or by " + keys_text(keys)) + ")");
    }
}

std::string near_name(std::string_view wrong, const std::vector<std::string> &known) {
    // One slip in three letters, at least one: "retrun" is "return", while a
    // short word is not taken for any other short word.
    const size_t allowed = std::max<size_t>(1, wrong.size() / 3);
    // One more than allowed, so that a name exactly at the limit still counts as better. "retrun"
    // has 6 letters: allowed is 2 and the search starts from 3.
    size_t best = allowed + 1;
    std::string nearest;
    bool tied = false;
    for (const std::string &name : known) {
        // A name longer or shorter by more slips than the best so far is
        // neither nearer nor as near: the usage error of every unknown
        // option weighs all the options.
        if (std::max(wrong.size(), name.size()) - std::min(wrong.size(), name.size()) > best)
            continue;
        size_t n = slips(wrong, name);
        if (n < best) {
            best = n;
            nearest = name;
            tied = false;
        } else if (n == best && name != nearest) {
            // Two different names equally near give no hint, as either would be a guess; a nearer
            // one found later clears the tie.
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

// The result keeps the order of the patterns, and within one pattern that of the names, with each
// index at most once.
std::vector<size_t> pick(const std::vector<std::string> &names, const std::string &patterns, const std::string &what,
                         const std::string &listed_by, const std::vector<attributes> &also) {
    // The first name's attributes stand for all: their keys are taken as the ones that may be
    // asked for.
    check_keys(patterns, also.empty() ? attributes{} : also.front(), what);
    auto of = [&](size_t i) -> const attributes & {
        // Static, because a reference to it is returned for names beyond the end of `also`.
        static const attributes none;
        return i < also.size() ? also[i] : none;
    };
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
            if (matches(glob, names[i], of(i)))
                matched.push_back(i);
        // check_keys has already passed the key, so here it is the value that nothing has.
        if (matched.empty() && !split_pattern(glob).first.empty()) {
            // "kind=kernle": the values there are, the near one first.
            auto [key, value] = split_pattern(glob);
            std::vector<std::string> values;
            for (size_t i = 0; i < names.size(); ++i)
                if (const std::string *v = value_of(of(i), key);
                    v && !v->empty() && std::find(values.begin(), values.end(), *v) == values.end())
                    values.push_back(*v);
            std::string known;
            for (const std::string &v : values)
                known += (known.empty() ? "" : ", ") + v;
            std::string near = near_name(value, values);
            throw usage_error("no " + what + " has " + key + " '" + value + "'" +
                              (near.empty() ? "" : " (did you mean " + key + "=" + near + "?)") + " (the " +
                              what + "s' " + key + "s: " + (known.empty() ? "none" : known) + ")");
        }
        if (matched.empty())
            throw usage_error(is_glob(glob) ? "no " + what + " matches '" + glob + "' (see " + listed_by + ")"
                                            : "unknown " + what + " '" + glob + "'" + suggestion(glob, names, listed_by));
        if (leave_out) {
            // Kept for the end, so that "!b,a*" and "a*,!b" leave out the same names.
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
    // With only '!' patterns, or an empty list, the choice starts from every name: of a, b and c,
    // "!b" gives 0 and 2.
    if (!any_taken)
        for (size_t i = 0; i < names.size(); ++i)
            taken.push_back(i);
    std::erase_if(taken, [&](size_t i) {
        return std::any_of(left_out.begin(), left_out.end(),
                           [&](const std::string &glob) { return matches(glob, names[i], of(i)); });
    });
    // Reached when the '!' patterns remove all that was taken, as in "a,!a", or when there are no
    // names.
    if (taken.empty())
        throw usage_error("'" + patterns + "' leaves no " + what + " to run");
    return taken;
}

}  // namespace cancelexit
