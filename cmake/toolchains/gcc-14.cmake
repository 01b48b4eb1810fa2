# trixie's gcc 14 and binutils, with trixie's glibc as the sysroot: the
# packages' closure fetched, each program started with trixie's loader.
include(${CMAKE_CURRENT_LIST_DIR}/fetched.cmake)
cancelexit_fetch(root --closure trixie amd64 gcc-14 g++-14 libc6-dev)
set(libexec usr/libexec/gcc/x86_64-linux-gnu/14)
cancelexit_own_loader(${root} usr/bin/x86_64-linux-gnu-gcc-14 usr/bin/x86_64-linux-gnu-g++-14
  ${libexec}/cc1 ${libexec}/cc1plus ${libexec}/collect2 ${libexec}/lto-wrapper usr/bin/as usr/bin/ld)
set(CMAKE_SYSROOT ${root})
set(CMAKE_C_COMPILER ${root}/usr/bin/x86_64-linux-gnu-gcc-14)
set(CMAKE_CXX_COMPILER ${root}/usr/bin/x86_64-linux-gnu-g++-14)
# trixie's as and ld, not the ones in PATH.
set(CMAKE_C_FLAGS_INIT -B${root}/usr/bin/)
set(CMAKE_CXX_FLAGS_INIT -B${root}/usr/bin/)
