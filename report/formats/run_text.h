// A run as the formats show it beyond its group: its details as JUnit shows
// one run, and the command that reproduces it.
#pragma once

#include "judging/judged_runs.h"

#include <string>
#include <vector>

namespace cancelexit {

// The details of a run that did not pass: expected, got, the headline and
// the last lines of stderr, as JUnit shows one run.
std::string details_of(const run_record &r);
// The same, given the run's headline (which costs a look through its stderr).
std::string details_of(const run_record &r, const std::string &headline);

// The directory p's runs ran in: this process's, or for a platform read
// back, the one its report recorded (empty when it recorded none).
std::string directory_of(const platform &p);

// The command that reproduces a run of s on p, as the run was made (see
// platform::read_back); none when p cannot run or its report did not say.
std::vector<std::string> reproduce_of(const platform &p, const scenario &s);

// That command as one line for a shell, in the directory it ran in; for a
// kernel's guest, said to be the guest's, with the command that boots the
// guest from the machine that booted it and runs s there. "" when none.
std::string reproduce_line_of(const platform &p, const scenario &s);

// The same of a group's first scenario.
std::vector<std::string> reproduce_of(const finding &f);
std::string reproduce_line_of(const finding &f);

}  // namespace cancelexit
