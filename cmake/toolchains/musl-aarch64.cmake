# aarch64 with musl: the cross gcc with bookworm's arm64 musl, fetched, and
# a specs file made from the one musl ships, naming the fetched folder where
# it names this machine's, and musl's shared libc.so (in lib/, where the
# package puts it) before its libc.a. The hosts run under qemu-aarch64 -L
# FOLDER.
include(${CMAKE_CURRENT_LIST_DIR}/fetched.cmake)
cancelexit_fetch(root bookworm arm64 musl musl-dev)
set(musl ${root}/usr/lib/aarch64-linux-musl)
file(READ ${musl}/musl-gcc.specs specs)
string(REPLACE "/usr/include/aarch64-linux-musl" "${root}/usr/include/aarch64-linux-musl" specs "${specs}")
string(REPLACE "/usr/lib/aarch64-linux-musl" "${musl}" specs "${specs}")
string(REPLACE "-L${musl}" "-L${root}/lib/aarch64-linux-musl -L${musl}" specs "${specs}")
file(CONFIGURE OUTPUT ${musl}/fetched.specs CONTENT "${specs}" @ONLY)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_C_FLAGS_INIT "-specs ${musl}/fetched.specs")
set(CMAKE_CXX_FLAGS_INIT "-specs ${musl}/fetched.specs")
set(CMAKE_FIND_ROOT_PATH ${root})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The compiler checks link no C++ runtime: the cross one is built for glibc.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${root})
