# trixie's riscv64 cross compiler, binutils and glibc, the closure fetched,
# each program started with trixie's loader: the report for a riscv64
# guest, which links trixie's riscv64 libraries (bookworm has no riscv64).
# bookworm's binutils 2.40 cannot link their objects: its objcopy says
# "unsupported relocation type 0x3c" (R_RISCV_SET_ULEB128) and its ld dies
# of SIGSEGV.
include(${CMAKE_CURRENT_LIST_DIR}/fetched.cmake)
cancelexit_fetch(root --closure trixie amd64 g++-riscv64-linux-gnu)
set(libexec usr/libexec/gcc-cross/riscv64-linux-gnu/14)
cancelexit_own_loader(${root} usr/bin/riscv64-linux-gnu-gcc-14 usr/bin/riscv64-linux-gnu-g++-14
  ${libexec}/cc1 ${libexec}/cc1plus ${libexec}/collect2 ${libexec}/lto-wrapper
  usr/bin/riscv64-linux-gnu-as usr/bin/riscv64-linux-gnu-ld.bfd usr/bin/riscv64-linux-gnu-ar usr/bin/riscv64-linux-gnu-ranlib)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(CMAKE_C_COMPILER ${root}/usr/bin/riscv64-linux-gnu-gcc-14)
set(CMAKE_CXX_COMPILER ${root}/usr/bin/riscv64-linux-gnu-g++-14)
set(CMAKE_FIND_ROOT_PATH ${root}/usr/riscv64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-riscv64 -L ${root}/usr/riscv64-linux-gnu)
