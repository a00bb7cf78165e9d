#include "quorvel/desktop/machine_views/join_key_line.h"

#include "quorvel/desktop/kit/sentences.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::desktop {

namespace {

constexpr std::int64_t MINUTE_MS = 60'000;
constexpr std::int64_t HOUR_MS = 3'600'000;
constexpr std::int64_t DAY_MS = 86'400'000;

std::string uses_text(std::uint32_t uses) {
  return uses == 1 ? std::string("1 time") : fmt::format("{} times", uses);
}

// The key's end by the time left: "now" under a minute (and once it has passed), then whole
// minutes, hours, and days from a full day on.
std::string end_text(const std::optional<std::uint64_t>& expires_ms, std::int64_t now_ms) {
  if (!expires_ms) {
    return "never ends";
  }
  const std::int64_t left =
      std::max<std::int64_t>(static_cast<std::int64_t>(*expires_ms) - now_ms, 0);
  if (left < MINUTE_MS) {
    return "ends now";
  }
  if (left < HOUR_MS) {
    return fmt::format("ends in {} min", left / MINUTE_MS);
  }
  if (left >= DAY_MS) {
    return fmt::format("ends in {} d", left / DAY_MS);
  }
  return fmt::format("ends in {} h", left / HOUR_MS);
}

} // namespace

std::string describe_join_key(const proto::JoinKeyInfo& key, std::int64_t now_ms) {
  const std::string maker = key.created_by.empty() ? std::string("the server") : key.created_by;
  return fmt::format("{} \u00b7 made {} by {} \u00b7 used {} \u00b7 {}", key.id,
                     kit::format_time_ago(static_cast<std::int64_t>(key.created_ms), now_ms), maker,
                     uses_text(key.uses), end_text(key.expires_ms, now_ms));
}

} // namespace quorvel::desktop
