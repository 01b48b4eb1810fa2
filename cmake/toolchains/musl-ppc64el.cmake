# ppc64el with bookworm's ppc64el musl (musl-fetched.cmake).
set(musl_arch ppc64el)
include(${CMAKE_CURRENT_LIST_DIR}/musl-fetched.cmake)
