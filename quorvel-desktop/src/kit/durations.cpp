/*
 * Turns the time left until a moment into words, and a typed number of days into seconds.
 */
#include "quorvel/desktop/kit/durations.h"

#include "quorvel/base/utf8_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace quorvel::desktop::kit {

// Counts are rounded down, and a larger unit takes over at two of it: 119 minutes are still
// minutes, 120 become 2 hours, and 48 hours become 2 days. A moment already past counts as 0 left.
std::string describe_time_left(std::uint64_t moment_ms, std::uint64_t now_ms) {
  const std::uint64_t left = moment_ms > now_ms ? moment_ms - now_ms : 0;
  if (left < 60'000) {
    return std::string(LESS_THAN_A_MINUTE);
  }
  if (left < 120'000) {
    return std::string(ONE_MINUTE);
  }
  if (left < 7'200'000) {
    return fmt::format(MINUTES_LEFT, left / 60'000);
  }
  if (left < 172'800'000) {
    return fmt::format(HOURS_LEFT, left / 3'600'000);
  }
  return fmt::format(DAYS_LEFT, left / 86'400'000);
}

std::string describe_time_left(std::uint64_t moment_ms) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before the epoch gives a negative count, which the cast would turn into a huge
  // number.
  return describe_time_left(moment_ms, now_ms < 0 ? 0 : static_cast<std::uint64_t>(now_ms));
}

base::Result<std::uint64_t> parse_day_count(std::string_view text) {
  std::string_view digits = base::trim_white_space(text);
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
  }
  // Only ASCII digits: digits of other scripts are refused, not read as numbers.
  const bool well_formed = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  if (!well_formed) {
    return base::Error(std::string(ENTER_A_NUMBER_OF_DAYS), base::ErrorKind::InvalidInput);
  }
  std::uint64_t days = 0;
  for (const char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, since unsigned overflow would wrap around unnoticed.
    if (days > (UINT64_MAX - digit) / 10) {
      return base::Error(std::string(ENTER_A_NUMBER_OF_DAYS), base::ErrorKind::InvalidInput);
    }
    days = days * 10 + digit;
  }
  constexpr std::uint64_t DAY_SECS = 86400;
  // The largest count accepted is 213503982334601 days; one more would overflow when turned into
  // seconds.
  if (days > UINT64_MAX / DAY_SECS) {
    return base::Error(std::string(THAT_IS_TOO_LONG), base::ErrorKind::InvalidInput);
  }
  return days * DAY_SECS;
}

} // namespace quorvel::desktop::kit
