# cmake -DSOURCE_DIR=... -DOUTPUT=... [-DCOMMIT=...] -P commit.cmake: writes
# OUTPUT, a header of the commit the sources are (their git commit, with
# "-dirty" when a tracked file differs from it), rewritten only when that
# changed; empty where the sources are no git checkout of their own (a
# tarball: COMMIT, e.g. -DCANCELEXIT_COMMIT=..., gives it there).
if(NOT COMMIT)
  find_program(git git)
  if(git)
    execute_process(COMMAND ${git} -C ${SOURCE_DIR} rev-parse --show-toplevel
                    OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
    if(NOT failed)
      file(REAL_PATH "${top}" top)
      file(REAL_PATH "${SOURCE_DIR}" sources)
    endif()
    # Another repository's commit, of a folder the sources are inside, is not theirs.
    if(NOT failed AND top STREQUAL sources)
      execute_process(COMMAND ${git} -C ${SOURCE_DIR} describe --always --dirty --abbrev=12 --exclude=*
                      OUTPUT_VARIABLE COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
      if(failed)
        set(COMMIT "")
      endif()
    endif()
  endif()
endif()
string(REGEX REPLACE "[^0-9A-Za-z.+_-]" "" COMMIT "${COMMIT}")
set(text "// The commit the report was built from; \"\" when not known.\n#define CANCELEXIT_COMMIT \"${COMMIT}\"\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
