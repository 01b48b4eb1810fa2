// Picking names from a list by patterns, as -s and --only take them, and
// the near name to suggest for one that is not known.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cancelexit {

struct platform;

// What a pattern may name of an item besides its name, KEY=GLOB: a
// platform's family and kind ("family=checkers", "kind=kernel").
using attributes = std::vector<std::pair<std::string, std::string>>;
attributes attributes_of(const platform &p);

// Whether one pattern (a shell glob of the name, or KEY=GLOB of one of
// `of`) matches; a leading "!" is not the pattern's.
bool matches(std::string_view pattern, const std::string &name, const attributes &of);

// Whether patterns, as pick reads them, pick this item: taken by one (or,
// when each leaves out, by none) and left out by none.
bool picked(const std::vector<std::string> &patterns, const std::string &name, const attributes &of);

// The indexes in `names` that PATTERNS picks: comma-separated shell globs,
// each taking the names it matches, in the order of the list, or KEY=GLOB,
// taking the items whose KEY (in `also`, one list an item) matches; a
// pattern that starts with "!" leaves out what it matches, and patterns
// made only of those leave them out of the whole list. Throws usage_error
// naming a pattern that matches nothing (with a near name, if any), a key
// the items have not, a name given twice, or an empty choice. `what` is
// "scenario" or "platform", `listed_by` where the names are listed (e.g.
// "cancelexit --list"), or "".
std::vector<size_t> pick(const std::vector<std::string> &names, const std::string &patterns, const std::string &what,
                         const std::string &listed_by, const std::vector<attributes> &also = {});

// Throws usage_error when a pattern names a key that `keys` (an item's
// attributes) has not, as pick does.
void check_keys(const std::string &patterns, const attributes &keys, const std::string &what);

// The one name of `known` nearest to `wrong` within a few typing slips
// (a letter missing, extra, changed or two swapped), or "" when there is
// none or more than one.
std::string near_name(std::string_view wrong, const std::vector<std::string> &known);

// " (did you mean X? see SEE)" or " (see SEE)"; without SEE, " (did you
// mean X?)" or nothing.
std::string suggestion(std::string_view wrong, const std::vector<std::string> &known, const std::string &see);

}  // namespace cancelexit
