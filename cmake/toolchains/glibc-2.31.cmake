# This machine's gcc against bullseye's glibc 2.31 as a sysroot. gcc's own
# search paths lead to this machine's C library first, so the sysroot's
# start files and libraries (in lib/x86_64-linux-gnu and
# usr/lib/x86_64-linux-gnu: bullseye's /usr is not merged) come before them.
include(${CMAKE_CURRENT_LIST_DIR}/fetched.cmake)
cancelexit_fetch(sysroot bullseye amd64 libc6 libc6-dev linux-libc-dev libgcc-s1)
set(CMAKE_SYSROOT ${sysroot})
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(libraries "-B${sysroot}/usr/lib/x86_64-linux-gnu/ -L${sysroot}/usr/lib/x86_64-linux-gnu -L${sysroot}/lib/x86_64-linux-gnu")
set(CMAKE_EXE_LINKER_FLAGS_INIT ${libraries})
set(CMAKE_SHARED_LINKER_FLAGS_INIT ${libraries})
