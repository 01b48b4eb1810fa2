// The text the host handles by hand: it is on every host's path, and a C
// library function's first call costs the loader a symbol lookup, about as
// much as a whole look at the worker in the wait's polling loop.
#ifndef CANCELEXIT_BY_HAND_H
#define CANCELEXIT_BY_HAND_H

namespace by_hand {

inline bool same(const char *a, const char *b) {
    while (*a && *a == *b)
        ++a, ++b;
    return *a == *b;
}

inline bool contains(const char *text, const char *part) {
    for (; *text; ++text) {
        const char *t = text, *p = part;
        while (*p && *t == *p)
            ++t, ++p;
        if (!*p)
            return true;
    }
    return false;
}

inline char *append(char *to, const char *text) {
    while (*text)
        *to++ = *text++;
    *to = '\0';
    return to;
}

// Writes n in decimal; returns the end.
inline char *append_number(char *to, int n) {
    char digits[16];
    int count = 0;
    do
        digits[count++] = static_cast<char>('0' + n % 10);
    while (n /= 10);
    while (count)
        *to++ = digits[--count];
    *to = '\0';
    return to;
}

}  // namespace by_hand

#endif
