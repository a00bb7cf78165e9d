#pragma once
// The "How long access lasts" card of the network's settings: the days that devices keep their
// access, typed in a days field, and the change of the network's settings a submit starts. The
// card's header and the days field are the page's own and come in as drawing operations.

#include "quorvel/proto/control_request.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop {

// The days that `lifetime_secs` lasts, whole days only ("0" under one day).
std::string access_days_text(std::uint64_t lifetime_secs);
// The edit buffer after a frame in which the field showed `field`: none when it says `days`
// (white space around it aside), else the field's text.
std::optional<std::string> access_days_edit_buffer(std::string_view field, std::string_view days);

// What the access lifetime section keeps between frames.
struct AccessLifetimeSection {
  // What the person is typing, while it differs from the shown days.
  std::optional<std::string> edit_buffer;
  std::optional<std::string> error;
  // A confirmation dialog of the section is open; it shows the errors then.
  bool dialog_open = false;
};

// Draws the page's days field: the text the person edits, the days shown, and `submitted`,
// which it sets when the person submits the field.
using AccessDaysField =
    std::function<void(std::string& text, std::string_view days, bool& submitted)>;
// Starts the change of the network's settings (the section's).
using StartSettingsChange = std::function<void(const proto::SettingsChange& change)>;

// The plain body, the days field with the days of `lifetime_secs` (or what is being typed),
// and, on a submit, the change of only `max_device_age_secs` or `kit::parse_day_count`'s refusal in
// the section's error; the error as a RED note while no dialog of the section is open.
void show_access_lifetime_card_body(const std::function<void()>& header,
                                    std::uint64_t lifetime_secs, AccessLifetimeSection& section,
                                    const AccessDaysField& days_field,
                                    const StartSettingsChange& start_change);

} // namespace quorvel::desktop
