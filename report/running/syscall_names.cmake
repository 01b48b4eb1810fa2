# Writes OUTPUT: the system call numbers of the machine the report is built
# for, with their names, as the C library's headers give them.
execute_process(COMMAND ${CC} -dM -E -x c - INPUT_FILE ${INPUT} OUTPUT_VARIABLE macros RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot read the system call numbers from ${CC}")
endif()
string(REGEX MATCHALL "#define __NR_[a-z0-9_]+ [0-9]+" entries "${macros}")
set(table "// Made by syscall_names.cmake from <sys/syscall.h>.\n")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "#define __NR_([a-z0-9_]+) ([0-9]+)" "{\\2, \"\\1\"},\n" line "${entry}")
  string(APPEND table "${line}")
endforeach()
file(WRITE ${OUTPUT}.new "${table}")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
