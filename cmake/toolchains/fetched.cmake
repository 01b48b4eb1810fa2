# For the toolchain files of compilers and C libraries of other Debian
# suites: their packages fetched (scripts/fetch) when the preset is
# configured, into the cache the matrix shares.
set(cancelexit_scripts ${CMAKE_CURRENT_LIST_DIR}/../../scripts)

function(cancelexit_fetch out) # [--closure] SUITE ARCH PACKAGE...
  execute_process(COMMAND ${cancelexit_scripts}/fetch ${ARGN}
    OUTPUT_VARIABLE root OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# The programs started with the fetched suite's own loader and libraries.
function(cancelexit_own_loader root) # PROGRAM...
  execute_process(COMMAND ${cancelexit_scripts}/own-loader ${root} ${ARGN} COMMAND_ERROR_IS_FATAL ANY)
endfunction()
