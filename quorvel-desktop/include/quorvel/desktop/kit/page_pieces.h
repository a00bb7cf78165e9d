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

inline constexpr std::string_view EMPTY_STATE_LEARNED_WIDTH =
    "empty state learned the width of its actions";
inline constexpr std::string_view SHOW_MACHINES = "Show machines";
inline constexpr std::string_view CLEAR_FILTERS = "Clear filters";
inline constexpr std::string_view SHOW_ALL_AGAIN = "Show all again";
inline constexpr std::string_view DOWNLOAD_UNSHOWN_FILE = "Download\u2026";
inline constexpr std::string_view TRY_AGAIN_BUTTON = "Try again";

// The space above an empty state: 22 % of `available_height`, within 24 and 160 points, on a
// 1/32 point grid.
float empty_state_top_space(float available_height);

// Lower in the layout by empty_state_top_space and centred across it: a round ACCENT-tinted
// icon, the title, the sentence, then `actions`. The actions are centred by their width, which
// is known once drawn and kept under ("empty-state-actions", title).
void show_empty_state(IconKind icon, std::string_view title, std::string_view sentence,
                      const std::function<void()>& actions);

// The actions of the pages' empty states; their buttons are always enabled.

// "Add rule": the form being written, if any, is dropped and an empty one takes its place.
template <class Form> void show_empty_rules_action(std::optional<Form>& form);

// "Show machines": `go` is queued; the app goes to the Machines page when it takes its queue.
template <class Queue, class Command> void show_machines_action(Queue& queue, const Command& go);

// "Clear filters": the filters become the ones of no filter set, except how far the person
// cleared the list, which stays so that a cleared list stays cleared.
template <class Filters, class Cleared>
void show_clear_filters_action(Filters& filters, Cleared Filters::* cleared);

// "Show all again": a click is ORed into the page's request.
void show_all_again_action(bool& show_all);

// A file that cannot be shown: "Download…" when the editor can download it, which sets its
// pending request to `download` and keeps `retry` false; else "Try again", which sets `retry`.
template <class Request>
void show_file_problem_action(bool can_download, Request& pending, const Request& download,
                              bool& retry);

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

template <class Form> void show_empty_rules_action(std::optional<Form>& form) {
  if (add_filled_button(IconKind::Plus, ADD_RULE, PRIMARY_BUTTON).clicked) {
    form.reset();
    form.emplace();
  }
}

template <class Queue, class Command> void show_machines_action(Queue& queue, const Command& go) {
  if (add_filled_button(NO_ICON, SHOW_MACHINES, PRIMARY_BUTTON).clicked) {
    queue.push_back(go);
  }
}

template <class Filters, class Cleared>
void show_clear_filters_action(Filters& filters, Cleared Filters::* cleared) {
  if (add_filled_button(NO_ICON, CLEAR_FILTERS, SECONDARY_BUTTON).clicked) {
    Cleared kept = std::move(filters.*cleared);
    filters = Filters{};
    filters.*cleared = std::move(kept);
  }
}

template <class Request>
void show_file_problem_action(bool can_download, Request& pending, const Request& download,
                              bool& retry) {
  if (can_download) {
    retry = false;
    if (add_filled_button(IconKind::Download, DOWNLOAD_UNSHOWN_FILE, PRIMARY_BUTTON).clicked) {
      pending = download;
    }
  } else if (add_filled_button(NO_ICON, TRY_AGAIN_BUTTON, SECONDARY_BUTTON).clicked) {
    retry = true;
  }
}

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
