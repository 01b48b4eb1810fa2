# aarch64 with bookworm's arm64 musl (musl-fetched.cmake).
set(musl_arch arm64)
include(${CMAKE_CURRENT_LIST_DIR}/musl-fetched.cmake)
