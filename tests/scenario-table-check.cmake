# cmake -DCMAKE_C_COMPILER=CC -DWORK=DIR -P tests/scenario-table-check.cmake:
# the build reads the scenario table as the preprocessor expands it, so
# that every entry gets its code, its reproducer and its test however it is
# laid out: split over lines, spaced, commented, or made by a macro.
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/scenarios.cmake)
set(CMAKE_CURRENT_BINARY_DIR ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(table ${WORK}/scenarios.h)
file(WRITE ${table} [[
#define SAME_AS_RETURN(X, id, name) X(id, name, LINKED, 0, "", "as return")
#define CANCELEXIT_SCENARIOS(X)                                     \
    X(return, "return", LINKED, 0, "", "returns, with a comma, and \"quotes\"") \
    X(exit_thread,                                                  \
      "exit-thread", LINKED, 0, "", "split over lines")             \
    X( twice ,  "twice" , LINKED, 0, "", "spaced")                  \
    /* a comment between entries */                                 \
    X(unload,"unload",LOADED,0,"","packed")                        \
    SAME_AS_RETURN(X, call_thread, "call-thread")
]])
set(want_names return exit-thread twice unload call-thread)
set(want_ids return exit_thread twice unload call_thread)
set(want_hosts LINKED LINKED LINKED LOADED LINKED)
foreach(column IN ITEMS name id host)
  cancelexit_scenarios(got ${column} TABLE ${table})
  if(NOT got STREQUAL want_${column}s)
    message(FATAL_ERROR "scenario-table-check: the table's ${column}s read as '${got}', not '${want_${column}s}'")
  endif()
endforeach()

message(STATUS "scenario-table-check: each entry read whole, however laid out")
