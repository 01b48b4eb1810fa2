# s390x with bookworm's s390x musl (musl-fetched.cmake).
set(musl_arch s390x)
include(${CMAKE_CURRENT_LIST_DIR}/musl-fetched.cmake)
