#pragma once
// Pieces several pages share: the progress line of one device's update and the line that says
// the versions are still being asked for, a spinner, the empty state a page shows before it has
// anything, the "Add rule" action, the body of a toast and the scrolling page rail.

#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/response.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop::kit {

inline constexpr std::string_view DOWNLOADING = "Downloading";
inline constexpr std::string_view ASKING_FOR_VERSIONS =
    "Asking every device for its version. This can take a few seconds\u2026";
inline constexpr std::string_view ADD_RULE = "Add rule";
inline constexpr float TOAST_MIN_WIDTH = 420.0f;

// A turning arc of `size` in `colour`; it asks for the next frame while shown.
void add_spinner(float size, Colour colour);

// The width of the bar of an update progress line in `available` points.
float update_bar_width(float available);

struct UpdateProgress {
  std::string device;
  // What the update does now ("Downloading 40%", "Installing").
  std::string status;
  // The fraction done when known.
  std::optional<float> fraction;
};

// The bar's name: "<device>: Downloading" while the fraction is known, else "<device>: <status>".
std::string update_progress_label(const UpdateProgress& progress);

// The bar, then the status in TEXT.
void show_update_progress_line(const UpdateProgress& progress, float available);
// A spinner and ASKING_FOR_VERSIONS in MUTED.
void show_version_wait_line();

// A round ACCENT-tinted icon, the title, the sentence, then `actions` in a 376-wide area.
void show_empty_state(IconKind icon, std::string_view title, std::string_view sentence,
                      const std::function<void()>& actions);

// "Add rule", disabled until the page's data are there; a click puts an empty form in place of
// the one being written, if any.
template <class Form> Response show_add_rule_action(bool data_present, std::optional<Form>& form);

// A toast's status dot in its colour and its text wrapping beside it, at least 420 wide.
void show_toast_body(std::string_view text, Colour colour);

// The page rail's entries in a vertical scroll area of the rest of the rail.
void show_rail_scroll(const std::function<void()>& entries);

} // namespace quorvel::desktop::kit

#include "quorvel/desktop/kit/buttons.h"

namespace quorvel::desktop::kit {

template <class Form> Response show_add_rule_action(bool data_present, std::optional<Form>& form) {
  ImGui::BeginDisabled(!data_present);
  const Response response = add_filled_button(IconKind::Plus, ADD_RULE, PRIMARY_BUTTON);
  ImGui::EndDisabled();
  if (response.clicked) {
    form.emplace();
  }
  return response;
}

} // namespace quorvel::desktop::kit
