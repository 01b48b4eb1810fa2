// The interposer in a program that a sanitizer's runtime is linked into: the
// module's calls must reach that runtime's interceptors, whichever runtime
// it is, or the worker runs without the runtime's thread state (HWASan's
// worker faulted at address 0). This program stands in for such a runtime
// with interceptors of its own that count the calls, the one thing all the
// runtimes (ASan, HWASan, MSan, TSan, LSan) have in common here.

#include "interposer.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <string>

namespace {

std::atomic<int> created, cancelled, joined, piped;

template <typename F> F next(const char *name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }

}  // namespace

extern "C" {
__attribute__((visibility("default"))) int __interceptor_pthread_create(pthread_t *t, const pthread_attr_t *a,
                                                                        void *(*start)(void *), void *arg) {
    ++created;
    static auto real = next<decltype(&__interceptor_pthread_create)>("pthread_create");
    return real(t, a, start, arg);
}
__attribute__((visibility("default"))) int __interceptor_pthread_cancel(pthread_t t) {
    ++cancelled;
    static auto real = next<decltype(&__interceptor_pthread_cancel)>("pthread_cancel");
    return real(t);
}
__attribute__((visibility("default"))) int __interceptor_pthread_join(pthread_t t, void **result) {
    ++joined;
    static auto real = next<decltype(&__interceptor_pthread_join)>("pthread_join");
    return real(t, result);
}
__attribute__((visibility("default"))) int __interceptor_pipe(int *fds) {
    ++piped;
    static auto real = next<decltype(&__interceptor_pipe)>("pipe");
    return real(fds);
}
}

TEST(interposer, hands_the_module_calls_to_a_sanitizers_interceptors) {
    void *module = dlopen(FAKE_MODULE, RTLD_NOW);
    ASSERT_NE(module, nullptr) << dlerror();
    auto run = reinterpret_cast<int (*)()>(dlsym(module, "fake_module_run"));
    ASSERT_NE(run, nullptr);
    ASSERT_TRUE(cancelexit_module_is(FAKE_MODULE_FILE));
    created = cancelled = joined = piped = 0;
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(created, 1) << "pthread_create went around the runtime's interceptor";
    EXPECT_EQ(cancelled, 1) << "pthread_cancel went around the runtime's interceptor";
    EXPECT_EQ(joined, 1) << "pthread_join went around the runtime's interceptor";
    EXPECT_EQ(piped, 1) << "pipe went around the runtime's interceptor";
}

TEST(interposer, hands_other_callers_to_the_interceptors_too) {
    created = joined = 0;
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, [](void *) -> void * { return nullptr; }, nullptr), 0);
    ASSERT_EQ(pthread_join(t, nullptr), 0);
    EXPECT_EQ(created, 1);
    EXPECT_EQ(joined, 1);
}
