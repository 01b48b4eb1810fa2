// The handlers of the options, one an option, which the table of options
// (option_table.cpp) names in its rows.
#pragma once

#include "cli/command_line.h"

namespace cancelexit {

option_handler take_platform, take_unavailable, take_platforms_file, take_only, take_prepare, take_scenarios,
    take_timeout, take_jobs, take_repeat, take_until_fail, take_format, take_tap_version, take_json, take_capture,
    take_backtrace, take_failfast, take_quiet, take_verbose, take_known, take_strict_known, take_allow_missing,
    take_progress, take_colour, take_repro, take_list, take_help, take_version, take_cores;

}  // namespace cancelexit
