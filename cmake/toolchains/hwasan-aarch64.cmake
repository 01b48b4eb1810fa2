# clang's HWAddressSanitizer on aarch64 (the top byte of every pointer a
# tag): clang 14 for the arm64 cross C library, its arm64 runtime fetched
# from bookworm (this machine's clang ships only its own machine's), linked
# by lld (GNU ld's hosts died of SIGILL before main).
include(${CMAKE_CURRENT_LIST_DIR}/fetched.cmake)
cancelexit_fetch(root bookworm arm64 libclang-rt-14-dev)
set(runtime ${root}/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.hwasan-aarch64.a)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)
set(flags "-fsanitize=hwaddress -fno-omit-frame-pointer")
set(CMAKE_C_FLAGS_INIT ${flags})
set(CMAKE_CXX_FLAGS_INIT ${flags})
# The runtime named by its path, whole, as clang links its own, with the
# symbols it exports to the libraries (the module's instrumentation).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -fsanitize=hwaddress -fno-sanitize-link-runtime \
-Wl,--whole-archive ${runtime} -Wl,--no-whole-archive -Wl,--dynamic-list=${runtime}.syms -ldl -lpthread -lrt -lm")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=lld -fsanitize=hwaddress")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-fuse-ld=lld -fsanitize=hwaddress")
