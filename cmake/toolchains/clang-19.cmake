# trixie's clang 19 (its sanitizer runtimes too) and binutils, with
# trixie's glibc and gcc 14's start files as the sysroot: the packages'
# closure fetched, each program started with trixie's loader.
include(${CMAKE_CURRENT_LIST_DIR}/fetched.cmake)
cancelexit_fetch(root --closure trixie amd64 clang-19 libclang-rt-19-dev libc6-dev binutils)
cancelexit_own_loader(${root} usr/lib/llvm-19/bin/clang usr/bin/ld)
set(CMAKE_SYSROOT ${root})
set(CMAKE_C_COMPILER ${root}/usr/lib/llvm-19/bin/clang)
set(CMAKE_CXX_COMPILER ${root}/usr/lib/llvm-19/bin/clang++)
set(CMAKE_EXE_LINKER_FLAGS_INIT --ld-path=${root}/usr/bin/ld)
set(CMAKE_SHARED_LINKER_FLAGS_INIT --ld-path=${root}/usr/bin/ld)
