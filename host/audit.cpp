// The audit library of the ld-audit platform (LD_AUDIT=libcancelexit-audit.so):
// it asks the loader to report every symbol binding of every object, so that
// each call through a PLT, the module's thread calls and the C library's own
// during cancellation and exit among them, is bound through the loader's
// auditing path and la_symbind64 instead of the usual one.
#include <link.h>

#define CANCELEXIT_AUDIT extern "C" __attribute__((visibility("default")))

CANCELEXIT_AUDIT unsigned int la_version(unsigned int) { return LAV_CURRENT; }

CANCELEXIT_AUDIT unsigned int la_objopen(struct link_map *, Lmid_t, uintptr_t *) {
    return LA_FLG_BINDTO | LA_FLG_BINDFROM;
}

CANCELEXIT_AUDIT uintptr_t la_symbind64(Elf64_Sym *sym, unsigned int, uintptr_t *, uintptr_t *, unsigned int *,
                                        const char *) {
    return sym->st_value;
}
