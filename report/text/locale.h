// What the locale the report writes in can show.
#pragma once

namespace cancelexit {

// Whether the locale (LC_ALL, else LC_CTYPE, else LANG) says UTF-8: only
// then does the report write anything but ASCII of its own.
bool utf8_locale();

}  // namespace cancelexit
