# The scenarios of the one table, scenarios/scenarios.h, as the C
# preprocessor expands it: cancelexit_scenarios(VAR COLUMN) sets VAR to each
# scenario's COLUMN, id (exit_thread), name (exit-thread) or host (LINKED), in the table's
# order, so that what the build makes of each scenario follows the table
# however its entries are laid out. TABLE FILE reads another table (the
# tests' own).
get_filename_component(cancelexit_scenario_table_file ${CMAKE_CURRENT_LIST_DIR}/../scenarios/scenarios.h ABSOLUTE)

function(cancelexit_scenarios var column)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "TABLE" "")
  if(NOT column MATCHES "^(id|name|host)$")
    message(FATAL_ERROR "cancelexit_scenarios takes the column id, name or host, not ${column}")
  endif()
  set(table ${cancelexit_scenario_table_file})
  if(arg_TABLE)
    set(table ${arg_TABLE})
  endif()
  set(each ${CMAKE_CURRENT_BINARY_DIR}/scenario-${column}s.c)
  file(WRITE ${each} "#include \"${table}\"\n#define CANCELEXIT_COLUMN(id, name, host, status, out, does) ${column}\n"
                     "CANCELEXIT_SCENARIOS(CANCELEXIT_COLUMN)\n")
  execute_process(COMMAND ${CMAKE_C_COMPILER} -E -P ${each} OUTPUT_VARIABLE expanded ERROR_VARIABLE why
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "the scenario table did not expand (${CMAKE_C_COMPILER} -E): ${why}")
  endif()
  string(REPLACE "\"" "" expanded "${expanded}")
  separate_arguments(list UNIX_COMMAND "${expanded}")
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${table})
  endif()
  set(${var} ${list} PARENT_SCOPE)
endfunction()
