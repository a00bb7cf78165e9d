#include "quorvel/desktop/access_lifetime/access_lifetime.h"

#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/sentences.h"
#include "quorvel/desktop/kit/settings_rows.h"

#include "quorvel/base/utf8_text.h"

#include <fmt/format.h>

#include <imgui.h>

#include <algorithm>
#include <cstdint>

namespace quorvel::desktop {

std::string access_days_text(std::uint64_t lifetime_secs) {
  return fmt::format("{}", lifetime_secs / 86400);
}

std::optional<std::string> access_days_edit_buffer(std::string_view field, std::string_view days) {
  if (base::trim_white_space(field) == days) {
    return std::nullopt;
  }
  return std::string(field);
}

base::Result<std::uint64_t> parse_days_text(std::string_view text) {
  std::string_view digits = base::trim_white_space(text);
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
  }
  const bool well_formed = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  if (!well_formed) {
    return base::Error(std::string(ENTER_A_NUMBER_OF_DAYS), base::ErrorKind::InvalidInput);
  }
  std::uint64_t days = 0;
  for (const char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (days > (UINT64_MAX - digit) / 10) {
      return base::Error(std::string(ENTER_A_NUMBER_OF_DAYS), base::ErrorKind::InvalidInput);
    }
    days = days * 10 + digit;
  }
  constexpr std::uint64_t DAY_SECS = 86400;
  if (days > UINT64_MAX / DAY_SECS) {
    return base::Error(std::string(THAT_IS_TOO_LONG), base::ErrorKind::InvalidInput);
  }
  return days * DAY_SECS;
}

void show_access_lifetime_card_body(const std::function<void()>& header,
                                    std::uint64_t lifetime_secs, AccessLifetimeSection& section,
                                    const AccessDaysField& days_field,
                                    const StartSettingsChange& start_change) {
  ImGui::BeginGroup();
  kit::show_settings_card_body(header);
  const std::string days = access_days_text(lifetime_secs);
  std::string field = section.edit_buffer.value_or(days);
  bool submitted = false;
  days_field(field, days, submitted);
  if (submitted) {
    if (auto secs = parse_days_text(field)) {
      proto::SettingsChange change;
      change.max_device_age_secs = *secs;
      start_change(change);
    } else {
      section.error = secs.error().chain_text();
    }
  }
  section.edit_buffer = access_days_edit_buffer(field, days);
  if (!section.dialog_open && section.error) {
    kit::show_tinted_note(kit::make_sentence(*section.error), kit::RED);
  }
  ImGui::EndGroup();
}

} // namespace quorvel::desktop
