#pragma once
// Frames of several dialogs and pages: the machine details body, the two columns of the "Help"
// and "What's new" windows, the card over a remote screen that is being reached, and the
// decision buttons under a network or exit that a machine offers. Their contents belong to the
// dialogs and pages that own the data.

#include "quorvel/desktop/kit/release_notes.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::desktop::kit {

inline constexpr std::string_view APPROVE = "Approve";
inline constexpr std::string_view REFUSE = "Refuse";
inline constexpr std::string_view CLOSE = "Close";

// The dialog's heading, 6 points, then `details` in a scroll area at most the window's height
// less 110.
void show_machine_details_body(float width, std::string_view heading,
                               const std::function<void()>& details);

// A 200-wide column with `topics`, 14 points, and the rest with the chosen topic's text in a
// scroll area of its own per topic.
void show_help_columns(float height, int chosen_topic, const std::function<void()>& topics,
                       const std::function<void()>& text);

// A 220-wide column with `releases`, 14 points, and the rest with the chosen release's notes in
// a scroll area of its own per release; nothing there when `chosen` is past the list.
void show_release_notes_columns(float height, std::size_t chosen,
                                std::span<const ReleaseNotes> releases,
                                const std::function<void()>& release_list);

enum class ScreenCardAction { None, TryAgain, Close };

// A spinner while busy, else the warning icon in RED with "Try again" and "Close".
ScreenCardAction show_screen_connect_card(float width, bool busy, std::string_view heading,
                                          const std::optional<std::string>& detail);

enum class OfferDecision { None, Approve, Refuse };

// "Approve" only while no decision runs and the network's rules are signed by admins; "Refuse"
// while no decision runs.
OfferDecision show_offer_buttons(bool decision_running, bool admins_sign_rules);

} // namespace quorvel::desktop::kit
