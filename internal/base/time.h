// Time texts: the store's bus time, RFC 3339 forms and their parser, and
// Duration text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace base {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// UTC with exactly nine fraction digits and "Z":
// "2025-03-04T05:06:07.080000000Z". Texts of this form sort in time order.
std::string FormatBusTime(TimePoint t);

// UTC RFC 3339 with up to nine fraction digits, trailing zeros (and a bare
// dot) dropped: "2026-03-04T05:06:07.25Z", "2026-03-04T05:06:07Z".
std::string FormatRFC3339Nano(TimePoint t);

// UTC RFC 3339 with whole seconds (the fraction is cut off):
// "2026-03-04T05:06:07Z".
std::string FormatRFC3339(TimePoint t);

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)". The fraction has
// one or more digits (digits past the ninth are ignored). Anything else,
// including out-of-range fields, is refused.
Result<TimePoint> ParseRFC3339(std::string_view text);


// Duration text: "1h2m3s", "1m0s", "1.5s", "500ms", "1.2µs", "0s".
std::string FormatDuration(Duration d);

// Parses a signed sequence of decimal numbers, each with an optional
// fraction and a unit ("ns", "us", "µs", "ms", "s", "m", "h"): "10m",
// "1.5s", "1h30m", "-1s". A bare "0" is zero. Errors read like
// `time: invalid duration "x"`.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace base
