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
# are built. NAMES VAR: the names of the platforms kept, in VAR.
function(cancelexit_installed_platforms from to)
  cmake_parse_arguments(PARSE_ARGV 2 arg "BUILT" "NAMES" "")
  set(names "")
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
      if(block MATCHES "\nname *= *\"([^\"]+)\"")
        list(APPEND names "${CMAKE_MATCH_1}")
      endif()
    endif()
  endwhile()
  file(WRITE ${to} "${kept}")
  if(arg_NAMES)
    set(${arg_NAMES} "${names}" PARENT_SCOPE)
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${from})
endfunction()

# The known findings of those installed platforms alone, so that the two
# files agree under --strict-known: a finding of a platform left out would
# name no platform there. The file is read as a paragraph at a time, its
# comments and the findings after them: a paragraph whose findings name
# none of the names is left out, and so is a paragraph of comments alone
# after the file's head; of the rest, the findings that name none.
function(cancelexit_installed_known from to names platforms_file)
  file(STRINGS ${from} lines)
  string(CONCAT kept "# Installed: the findings of the platforms of share/cancelexit/${platforms_file}\n"
                     "# alone, which it agrees with under --strict-known; the sources'\n"
                     "# tests/matrix-findings has the whole matrix's.\n#\n")
  set(paragraph "")
  set(findings 0)
  set(named 0)
  set(head TRUE)
  macro(close_paragraph)
    if(NOT paragraph STREQUAL "" AND ((findings EQUAL 0 AND head) OR named GREATER 0))
      string(APPEND kept "${paragraph}\n")
    endif()
    if(findings GREATER 0)
      set(head FALSE)
    endif()
    set(paragraph "")
    set(findings 0)
    set(named 0)
  endmacro()
  foreach(line IN LISTS lines)
    if(line MATCHES "^ *$")
      close_paragraph()
    elseif(line MATCHES "^#")
      # A comment after findings starts another paragraph.
      if(findings GREATER 0)
        close_paragraph()
      endif()
      string(APPEND paragraph "${line}\n")
    else()
      math(EXPR findings "${findings} + 1")
      string(REGEX MATCH "^[^ ]+" platform "${line}")
      # The finding's platform, a name or a glob, against each name.
      string(REPLACE "." "\\." glob "${platform}")
      string(REPLACE "+" "\\+" glob "${glob}")
      string(REPLACE "*" ".*" glob "${glob}")
      string(REPLACE "?" "." glob "${glob}")
      string(REPLACE "[!" "[^" glob "${glob}")
      set(hit FALSE)
      foreach(name IN LISTS names)
        if(name MATCHES "^${glob}$")
          set(hit TRUE)
        endif()
      endforeach()
      if(hit)
        math(EXPR named "${named} + 1")
        string(APPEND paragraph "${line}\n")
      endif()
    endif()
  endforeach()
  close_paragraph()
  string(REGEX REPLACE "\n+$" "\n" kept "${kept}")
  file(WRITE ${to} "${kept}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${from})
endfunction()
