# Another machine with musl: its cross gcc with bookworm's musl of that
# machine, fetched, and a specs file made from the one musl ships, naming
# the fetched folder where it names this machine's, and musl's shared
# libc.so (in lib/, where the package puts it) before its libc.a. The hosts
# run under qemu -L FOLDER. Included by musl-MACHINE.cmake, which sets
# musl_arch to Debian's name of the machine.
include(${CMAKE_CURRENT_LIST_DIR}/fetched.cmake)
# Debian's name: the cross tools' prefix, musl's multiarch name, CMake's processor, qemu-user.
set(machines
  "arm64 aarch64-linux-gnu aarch64-linux-musl aarch64 qemu-aarch64"
  "armhf arm-linux-gnueabihf arm-linux-musleabihf arm qemu-arm"
  "s390x s390x-linux-gnu s390x-linux-musl s390x qemu-s390x"
  "ppc64el powerpc64le-linux-gnu powerpc64le-linux-musl ppc64le qemu-ppc64le"
  "mips64el mips64el-linux-gnuabi64 mips64el-linux-musl mips64 qemu-mips64el")
foreach(row IN LISTS machines)
  string(REPLACE " " ";" row "${row}")
  list(GET row 0 name)
  if(name STREQUAL musl_arch)
    list(GET row 1 gnu)
    list(GET row 2 triple)
    list(GET row 3 processor)
    list(GET row 4 qemu)
  endif()
endforeach()
if(NOT DEFINED gnu)
  message(FATAL_ERROR "musl-fetched.cmake: no machine ${musl_arch}")
endif()
cancelexit_fetch(root bookworm ${musl_arch} musl musl-dev)
set(musl ${root}/usr/lib/${triple})
file(READ ${musl}/musl-gcc.specs specs)
string(REPLACE "/usr/include/${triple}" "${root}/usr/include/${triple}" specs "${specs}")
string(REPLACE "/usr/lib/${triple}" "${musl}" specs "${specs}")
string(REPLACE "-L${musl}" "-L${root}/lib/${triple} -L${musl}" specs "${specs}")
file(CONFIGURE OUTPUT ${musl}/fetched.specs CONTENT "${specs}" @ONLY)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${processor})
set(CMAKE_C_COMPILER ${gnu}-gcc)
set(CMAKE_CXX_COMPILER ${gnu}-g++)
set(CMAKE_C_FLAGS_INIT "-specs ${musl}/fetched.specs")
set(CMAKE_CXX_FLAGS_INIT "-specs ${musl}/fetched.specs")
set(CMAKE_FIND_ROOT_PATH ${root})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The compiler checks link no C++ runtime: the cross one is built for glibc.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${qemu} -L ${root})
