/* libgcc_s.so.1 as LLVM's libunwind: a library of that name that the C
 * library loads for its cancellation unwinding, whose _Unwind_* calls are
 * LLVM libunwind's (a needed library of this one) and whose C personality
 * routine is compiler-rt's, renamed as it is taken from the archive, where
 * it is hidden. For the llvm-unwind platform of the matrix only. */
#include <stdint.h>
#include <stdlib.h>
#include <unwind.h>

_Unwind_Reason_Code cancelexit_c_personality(int, _Unwind_Action, uint64_t, struct _Unwind_Exception *,
                                             struct _Unwind_Context *);

__attribute__((visibility("default"))) _Unwind_Reason_Code
__gcc_personality_v0(int version, _Unwind_Action actions, uint64_t exception_class,
                     struct _Unwind_Exception *exception, struct _Unwind_Context *context) {
    return cancelexit_c_personality(version, actions, exception_class, exception, context);
}

/* What compiler-rt's routine calls when the unwind tables are broken. */
void __compilerrt_abort_impl(const char *file, int line, const char *function) {
    (void)file;
    (void)line;
    (void)function;
    abort();
}
