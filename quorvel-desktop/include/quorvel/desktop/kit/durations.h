#pragma once
// How long things last, as people read and type them: the time left until a moment ("3 hours"),
// and a number of days typed into a field, as seconds.

#include "quorvel/base/error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::desktop::kit {

inline constexpr std::string_view LESS_THAN_A_MINUTE = "less than a minute";
inline constexpr std::string_view ONE_MINUTE = "1 minute";
inline constexpr std::string_view MINUTES_LEFT = "{} minutes";
inline constexpr std::string_view HOURS_LEFT = "{} hours";
inline constexpr std::string_view DAYS_LEFT = "{} days";

inline constexpr std::string_view ENTER_A_NUMBER_OF_DAYS = "enter a number of days";
inline constexpr std::string_view THAT_IS_TOO_LONG = "that is too long";

// The time from `now_ms` until `moment_ms` (both milliseconds since the Unix epoch), rounded
// down: under a minute (and for a moment that has passed), "1 minute" below two, minutes below
// two hours, hours below two days, then days.
std::string describe_time_left(std::uint64_t moment_ms, std::uint64_t now_ms);
// The same from the system clock's time; a clock before the epoch counts as the epoch.
std::string describe_time_left(std::uint64_t moment_ms);

// The days of a typed text as seconds: white space around it ignored, then an optional "+" and
// ASCII decimal digits. Refusals (kind InvalidInput): `ENTER_A_NUMBER_OF_DAYS` for anything else
// or a number past 64 bits, `THAT_IS_TOO_LONG` when its seconds are. 0 days are 0 seconds.
base::Result<std::uint64_t> parse_day_count(std::string_view text);

} // namespace quorvel::desktop::kit
