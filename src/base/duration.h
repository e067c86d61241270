#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantor::base {

// A signed nanosecond count, the one duration type of the node.
using Duration = std::chrono::nanoseconds;

// Parses a duration text: one or more decimal numbers, each with an optional
// fraction and a unit (ns, us, µs, ms, s, m, h), with an optional leading sign;
// the lone "0" is accepted. No white space is trimmed.
std::expected<Duration, Error> ParseDuration(std::string_view text);

// Prints a duration compactly: 2s, 100ms, 1m30s, 1h0m0s, 1.5s, 0s.
std::string FormatDuration(Duration d);

}  // namespace vantor::base
