# cmake -DFROM=FINDINGS -DTO=FILE -DNAMES=NAMES -DPLATFORMS_FILE=NAME -P installed_known.cmake:
# the known findings of FINDINGS (tests/matrix-findings) of the installed
# platforms alone, those NAMES names one a line, so that the two
# files agree under --strict-known: a finding of a platform left out would
# name no platform there. The file is read as a paragraph at a time, its
# comments and the findings after them: a paragraph whose findings name
# none of the names is left out, and so is a paragraph of comments alone
# after the file's head; of the rest, the findings that name none.
file(STRINGS ${NAMES} names)
file(STRINGS ${FROM} lines)
string(CONCAT kept "# Installed: the findings of the platforms of share/cancelexit/${PLATFORMS_FILE}\n"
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
file(WRITE ${TO} "${kept}")
