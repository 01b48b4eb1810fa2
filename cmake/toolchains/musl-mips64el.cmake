# mips64el with bookworm's mips64el musl (musl-fetched.cmake).
set(musl_arch mips64el)
include(${CMAKE_CURRENT_LIST_DIR}/musl-fetched.cmake)
