# armhf with bookworm's armhf musl (musl-fetched.cmake).
set(musl_arch armhf)
include(${CMAKE_CURRENT_LIST_DIR}/musl-fetched.cmake)
