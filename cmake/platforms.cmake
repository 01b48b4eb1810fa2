# What built the hosts, recorded beside them for the report's platforms[]:
# the compiler, the flags and the sysroot.
function(cancelexit_toml_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

string(TOUPPER "${CMAKE_BUILD_TYPE}" cancelexit_config)
string(STRIP "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${cancelexit_config}}" cancelexit_flags)
# Without the build's folder, which such a flag names (a distribution's
# build gives it, for builds that do not depend on their folder).
string(REGEX REPLACE " *-f(file|debug|macro)-prefix-map=[^ ]*" "" cancelexit_flags "${cancelexit_flags}")
cancelexit_toml_string(compiler "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} (${CMAKE_CXX_COMPILER})")
cancelexit_toml_string(flags "${cancelexit_flags}")
cancelexit_toml_string(sysroot "${CMAKE_SYSROOT}")
file(WRITE ${PROJECT_BINARY_DIR}/bin/cancelexit-build.toml
     "# What built the hosts of this folder.\ncompiler = ${compiler}\nflags = ${flags}\nsysroot = ${sysroot}\n")
install(FILES ${PROJECT_BINARY_DIR}/bin/cancelexit-build.toml DESTINATION ${CANCELEXIT_HOST_DIR})

# The installed report can run the platforms whose host is this build's,
# with nothing fetched: the platforms of platforms.toml built by the default
# preset, with their hosts where the package puts them (kernels, which boot
# from the source tree, left out). With BUILT, the others it can build from
# the share with this machine's packages alone (a preset or a build of their
# own, nothing fetched): a file to copy to a folder of one's own, where they
# are built. The file is cut from platforms.toml as the report reads it, by
# cancelexit-installed-platforms at build time; KNOWN is written beside it,
# the known findings of its platforms alone (installed_known.cmake), which
# agree with it under --strict-known (it is named PLATFORMS_FILE there).
function(cancelexit_installed_platforms to)
  cmake_parse_arguments(PARSE_ARGV 1 arg "BUILT" "KNOWN;PLATFORMS_FILE" "")
  set(from ${PROJECT_SOURCE_DIR}/platforms.toml)
  set(findings ${PROJECT_SOURCE_DIR}/tests/matrix-findings)
  set(names ${to}.names)
  if(arg_BUILT)
    set(how --built)
  else()
    file(RELATIVE_PATH hosts ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/cancelexit
         ${CMAKE_INSTALL_PREFIX}/${CANCELEXIT_HOST_DIR})
    set(how --host-folder ${hosts})
  endif()
  add_custom_command(OUTPUT ${to} ${names} ${arg_KNOWN}
    COMMAND cancelexit_installed_platforms ${how} ${from} ${to} ${names}
    COMMAND ${CMAKE_COMMAND} -DFROM=${findings} -DTO=${arg_KNOWN} -DNAMES=${names} -DPLATFORMS_FILE=${arg_PLATFORMS_FILE}
            -P ${PROJECT_SOURCE_DIR}/cmake/installed_known.cmake
    DEPENDS cancelexit_installed_platforms ${from} ${findings} ${PROJECT_SOURCE_DIR}/cmake/installed_known.cmake
    VERBATIM)
endfunction()
