# Read by CPack for each generator. The Debian package strips its programs
# itself, keeping their debug information for the -dbgsym package; stripped
# before, there would be none left to keep.
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_STRIP_FILES ON)
endif()
