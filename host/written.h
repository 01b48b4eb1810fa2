// MemorySanitizer sees the calls it intercepts, not a system call made
// directly nor a C library function reached behind its back (as the
// interposer reaches the real ones): what those wrote must be marked as
// written, or reading it counts as reading uninitialised memory.
#ifndef CANCELEXIT_WRITTEN_H
#define CANCELEXIT_WRITTEN_H

#include <stddef.h>

#if defined(__has_feature)
#if __has_feature(memory_sanitizer)
#include <sanitizer/msan_interface.h>
#define CANCELEXIT_WRITTEN(bytes, n) __msan_unpoison((bytes), (n))
#endif
#endif
#ifndef CANCELEXIT_WRITTEN
#define CANCELEXIT_WRITTEN(bytes, n) ((void)(bytes), (void)(n))
#endif

#endif
