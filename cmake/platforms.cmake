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
# are built.
function(cancelexit_installed_platforms from to)
  cmake_parse_arguments(PARSE_ARGV 2 arg "BUILT" "" "")
  file(READ ${from} text)
  set(mark "\n[[platform]]")
  string(FIND "${text}" "${mark}" at)
  string(SUBSTRING "${text}" 0 ${at} kept)
  string(SUBSTRING "${text}" ${at} -1 rest)
  file(RELATIVE_PATH hosts ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/cancelexit
       ${CMAKE_INSTALL_PREFIX}/${CANCELEXIT_HOST_DIR})
  if(arg_BUILT)
    string(APPEND kept "\n\n# Installed: these platforms' hosts are built from the package's shared\n"
           "# folder, beside this file once it is copied to a folder of one's own.\n")
  else()
    string(APPEND kept "\n\n# Installed: the hosts are in the package's own folder.\n"
           "host_folder = \"${hosts}\"\n")
  endif()
  while(NOT rest STREQUAL "")
    string(SUBSTRING "${rest}" 1 -1 tail)
    string(FIND "${tail}" "${mark}" next)
    if(next EQUAL -1)
      set(block "${rest}")
      set(rest "")
    else()
      math(EXPR length "${next} + 1")
      string(SUBSTRING "${rest}" 0 ${length} block)
      string(SUBSTRING "${rest}" ${length} -1 rest)
    endif()
    set(this_build FALSE)
    if(NOT block MATCHES "\n(preset|build|fetch|host) *=" OR block MATCHES "\npreset *= *\"default\"")
      set(this_build TRUE)
    endif()
    set(built FALSE)
    if(block MATCHES "\n(preset|build) *=" AND NOT this_build AND NOT block MATCHES "\n(fetch|host) *=")
      set(built TRUE)
    endif()
    if(((arg_BUILT AND built) OR (NOT arg_BUILT AND this_build))
       AND NOT block MATCHES "{root}" AND NOT block MATCHES "\nkind *= *\"kernel\"")
      string(APPEND kept "${block}")
    endif()
  endwhile()
  file(WRITE ${to} "${kept}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${from})
endfunction()
