# trixie's loong64 cross compiler, binutils and glibc, the closure fetched,
# each program started with trixie's loader: bookworm has no loong64
# compiler, and no Debian suite a loong64 C library beside it but this.
include(${CMAKE_CURRENT_LIST_DIR}/fetched.cmake)
cancelexit_fetch(root --closure trixie amd64 g++-loongarch64-linux-gnu)
set(libexec usr/libexec/gcc-cross/loongarch64-linux-gnu/14)
cancelexit_own_loader(${root} usr/bin/loongarch64-linux-gnu-gcc-14 usr/bin/loongarch64-linux-gnu-g++-14
  ${libexec}/cc1 ${libexec}/cc1plus ${libexec}/collect2 ${libexec}/lto-wrapper
  usr/bin/loongarch64-linux-gnu-as usr/bin/loongarch64-linux-gnu-ld.bfd usr/bin/loongarch64-linux-gnu-ar usr/bin/loongarch64-linux-gnu-ranlib)
# Its libc.so names its libraries by their absolute paths, which the
# linker finds under the sysroot.
set(CMAKE_SYSROOT ${root})
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR loongarch64)
set(CMAKE_C_COMPILER ${root}/usr/bin/loongarch64-linux-gnu-gcc-14)
set(CMAKE_CXX_COMPILER ${root}/usr/bin/loongarch64-linux-gnu-g++-14)
set(CMAKE_FIND_ROOT_PATH ${root}/usr/loongarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-loongarch64 -L ${root}/usr/loongarch64-linux-gnu)
