// What a result's words in a report mean again: a signal's name, a
// verdict's, and a stream with its left-out middle marked.
#pragma once

#include "model/run.h"
#include "model/verdict.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace cancelexit {

// The signal of that name ("SIGSEGV"), 0 when none.
int signal_number(const std::string &name);

std::optional<verdict> verdict_named(const std::string &name);

// A stream as the report wrote it, its left-out middle marked, back to the
// text as it was kept, so that it is marked once when written again.
std::pair<std::string, capture> as_captured(std::string text, uint64_t bytes);

}  // namespace cancelexit
