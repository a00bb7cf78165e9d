#pragma once
// What a pane says while its shell is not simply running: a banner under its output, or a card
// in the middle of an empty pane, and the two buttons of a shell that ended or never opened.

#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/pane/pane_action.h"
#include "quorvel/desktop/term/terminal_shared.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

struct PaneNotice {
  std::string title;
  // May be empty.
  std::string detail;
  kit::Colour colour;
  // The shell is still being reached: a spinner in place of a status dot, and no buttons.
  bool busy = false;
  friend bool operator==(const PaneNotice&, const PaneNotice&) = default;
};

inline constexpr std::string_view START_A_NEW_SHELL = "Start a new shell";
inline constexpr std::string_view TRY_AGAIN_LABEL = "Try again";
inline constexpr std::string_view CLOSE_PANE = "Close";
inline constexpr std::string_view OR_PRESS_ENTER = "Or press Enter";
inline constexpr std::string_view RUNS_ON_THE_SAME_MACHINE = "Runs on the same machine";

// The notice for `status` on the machine called `machine_name`; none while it runs.
std::optional<PaneNotice> shell_notice(const ShellStatus& status, std::string_view machine_name);

// `label` as the accent button that asks for `NewShell` (its hover text says Enter does it too
// when the pane is `active`, its tab's current pane), then "Close", which asks for
// `CloseAndStop`.
void add_notice_buttons(std::string_view label, bool active, std::vector<PaneAction>& actions);

// The space before the empty-pane card's buttons that centres them in `available_width`.
float notice_buttons_lead(float available_width);

} // namespace quorvel::desktop
