// The interposer in a program built without PIE that has the module among
// its needed libraries and takes the address of the module's function: the
// address every object then sees for it is the program's own stub, in the
// program's code, as every function's is on m68k (and a descriptor the
// loader made on hppa). Found by that address, the module's span was the
// program's: the module's calls went through unrefused and the program's
// own were refused. Found by its file name in the loader's list, only the
// module's are.

#include "interposer.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>

extern "C" int fake_module_run();

namespace {

void *no_work(void *) { return nullptr; }

// The program's own thread calls, made from here, not from the module.
int own_create_and_join() {
    pthread_t t;
    int r = pthread_create(&t, nullptr, no_work, nullptr);
    return r != 0 ? r : pthread_join(t, nullptr);
}

const void *object_holding(const void *address) {
    Dl_info info;
    return dladdr(address, &info) ? info.dli_fbase : nullptr;
}

}  // namespace

TEST(interposer_linked, the_functions_address_is_the_programs_own_stub) {
    // What makes the case: were it the module's, the test below would not
    // show the fault it guards against.
    EXPECT_EQ(object_holding(reinterpret_cast<const void *>(&fake_module_run)),
              object_holding(reinterpret_cast<const void *>(&own_create_and_join)))
        << "the toolchain gave the program no stub for the module's function";
}

TEST(interposer_linked, refuses_the_modules_calls_and_only_the_modules) {
    EXPECT_FALSE(cancelexit_module_is("lib" FAKE_MODULE_FILE)) << "a file name is matched whole";
    EXPECT_FALSE(cancelexit_module_is(FAKE_MODULE_FILE ".1"));
    ASSERT_TRUE(cancelexit_module_is(FAKE_MODULE_FILE));
    ASSERT_EQ(fake_module_run(), 0) << "unarmed, the module's calls go to the real ones";
    // Each refusal in turn: it stays armed, so the first refused call the
    // module makes is the last one armed.
    struct refusal {
        cancelexit_call call;
        int error;
        const char *what;
    };
    const refusal table[] = {{CANCELEXIT_JOIN, EINVAL, "pthread_join"},
                             {CANCELEXIT_CANCEL, ESRCH, "pthread_cancel"},
                             {CANCELEXIT_CREATE, EAGAIN, "pthread_create"}};
    for (const refusal &r : table) {
        cancelexit_refuse(r.call);
        EXPECT_EQ(fake_module_run(), r.error) << "the module's " << r.what << " was not refused";
        EXPECT_EQ(own_create_and_join(), 0) << "the program's own " << r.what << " was refused";
    }
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, no_work, nullptr), 0);
    EXPECT_EQ(pthread_cancel(t), 0) << "the program's own pthread_cancel was refused";
    EXPECT_EQ(pthread_join(t, nullptr), 0);
}
