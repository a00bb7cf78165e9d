#pragma once
// Pieces several pages share: the progress line of one device's update and the line that says
// the versions are still being asked for, a spinner, the empty state a page shows before it has
// anything, the "Add rule" action, the body of a toast, the scrolling page rail, and the shapes
// pages are laid out in: cards around a section, a page body or any piece, a row of cards, and
// lists whose rows are divided by thin lines.

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/response.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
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

// What a centred panel shows: drawn with the panel's icon, title and detail (and whatever the
// caller's closure holds) from the top of the panel down.
using CentredPanelContent =
    std::function<void(IconKind icon, std::string_view title, std::string_view detail)>;

// A message in place of content: empty_state_top_space of the free height lower, `content` runs
// in an area of its own (its ids inside "centred-panel") whose every line starts at the panel's
// left, where the two helpers below centre items across the free width.
void show_centred_panel(IconKind icon, std::string_view title, std::string_view detail,
                        const CentredPanelContent& content);
// Inside a centred panel: puts the cursor where an item `width` wide sits centred.
void centre_next_in_panel(float width);
// Inside a centred panel: `text` centred in `font` and `colour`, wrapping in the panel's width.
void add_centred_label(std::string_view text, Colour colour, FontKey font);

// A centred panel: a round ACCENT-tinted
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

// The page rail's entries in a vertical scroll area of the rest of the rail, less `foot` points
// left below it for the entries at the rail's foot.
void show_rail_scroll(const std::function<void()>& entries, float foot = 0);

// Every card has one look; only its inner margin differs. The stroke lies inside the card's
// width, so a card `w` wide gives its content w − 2 × (margin + CARD_STROKE_WIDTH).
inline constexpr Colour CARD_FILL = PANEL;
inline constexpr Colour CARD_STROKE = BORDER;
inline constexpr float CARD_STROKE_WIDTH = 1;
inline constexpr float CARD_ROUNDING = 10;
inline constexpr float CARD_MARGIN = 16;
inline constexpr float SPACE_AFTER_SECTION = 10;
inline constexpr float PAGE_CARD_MOST_WIDTH = 820;
inline constexpr float CARD_ROW_SPACING = 14;

// What a section's header offers at its right: a secondary button whose click runs `act`.
struct SectionAction {
  std::string label;
  std::function<void()> act;
};

// A card across the available width: the header (the title, the action at its right, the
// description in MUTED under the title), then `content`; SPACE_AFTER_SECTION follows it.
void show_section_card(std::string_view title, std::optional<std::string_view> description,
                       const std::optional<SectionAction>& action,
                       const std::function<void()>& content);

// A card around a whole page body, as wide as the available width up to PAGE_CARD_MOST_WIDTH.
void show_page_card(const std::function<void()>& body);

// A card as large as its body with `margin` around it (6 or 8).
void show_plain_card(float margin, const std::function<void()>& body);

// `count` cards `card_width` wide, CARD_ROW_SPACING apart, from left to right and on to the
// next line where one no longer fits; `item` draws the content of the card at its index.
void show_card_row(std::size_t count, float card_width,
                   const std::function<void(std::size_t)>& item);
template <class Item, class Content>
void show_card_row(std::span<const Item> items, float card_width, const Content& content) {
  show_card_row(items.size(), card_width, [&](std::size_t i) { content(items[i]); });
}

// Rows across the available width with `margins` (horizontal, vertical) inside each, nothing
// between them but a 1-point DIVIDER (settings_rows.h) before every row after the first; an empty
// list draws nothing. The rows' content keeps the layout's own spacing.
void show_divided_list(std::size_t count, ImVec2 margins,
                       const std::function<void(std::size_t)>& row);
template <class Item, class Row>
void show_divided_list(std::span<const Item> items, ImVec2 margins, const Row& row) {
  show_divided_list(items.size(), margins, [&](std::size_t i) { row(items[i]); });
}

// For rows drawn one by one: the divider across the available width before the row at
// `index`, none before the first.
void show_list_divider(std::size_t index);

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
