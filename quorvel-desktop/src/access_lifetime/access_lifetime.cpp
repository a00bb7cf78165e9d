/*
 * Draws the card where the lifetime of device access is edited in days, and starts a settings
 * change when a valid number is submitted. The text being typed lives in the section between
 * frames, and just while it differs from the current setting.
 */
#include "quorvel/desktop/access_lifetime/access_lifetime.h"

#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/durations.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/sentences.h"
#include "quorvel/desktop/kit/settings_rows.h"

#include "quorvel/base/utf8_text.h"

#include <fmt/format.h>

#include <imgui.h>

#include <cstdint>

namespace quorvel::desktop {

// Whole days, rounded down: 7776000 seconds give "90", and 129600, a day and a half, give "1".
std::string access_days_text(std::uint64_t lifetime_secs) {
  return fmt::format("{}", lifetime_secs / 86400);
}

// Nullopt means nothing is being edited, so the field follows the setting when it changes. Against
// "90", the text " 90 " counts as unedited, while "9" is kept exactly as typed.
std::optional<std::string> access_days_edit_buffer(std::string_view field, std::string_view days) {
  if (base::trim_white_space(field) == days) {
    return std::nullopt;
  }
  return std::string(field);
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
    if (auto secs = kit::parse_day_count(field)) {
      proto::SettingsChange change;
      change.max_device_age_secs = *secs;
      start_change(change);
    } else {
      section.error = secs.error().chain_text();
    }
  }
  // Runs after the submit as well, so the typed number stays in the field until the setting passed
  // in shows the same days.
  section.edit_buffer = access_days_edit_buffer(field, days);
  if (!section.dialog_open && section.error) {
    kit::show_tinted_note(kit::make_sentence(*section.error), kit::RED);
  }
  ImGui::EndGroup();
}

} // namespace quorvel::desktop
