#pragma once
// The Membership section of the This computer tab: which network this device is in, and
// leaving it after a confirmation in place, or starting to join one. Neither runs here: both
// queue LeaveNetwork, whose handler leaves the network (when there is one), resets the pages
// and goes back to the first page. Window thread only.

#include "quorvel/desktop/app_state/app_command.h"

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view NOT_IN_A_NETWORK = "This device is not in a network.";
inline constexpr std::string_view JOIN_A_NETWORK = "Join a network";
inline constexpr std::string_view LEAVE_NETWORK = "Leave network";
inline constexpr std::string_view LEAVE = "Leave";
inline constexpr std::string_view STAY = "Stay";
inline constexpr std::string_view NEW_INVITE_TO_COME_BACK = "You need a new invite to come back.";

// "This device is in {network}."; the name is taken as plain text.
std::string in_network_sentence(std::string_view network);

struct MembershipSection {
  // The network this device is in; none outside a network.
  const std::optional<std::string>& network;
  // The tab's: the leave confirmation shows.
  bool& confirming;
  AppCommands& commands;
};

// The section's body.
void draw_membership_section(const MembershipSection& section);

// "Leave network", or while confirming "Leave", "Stay" and the warning, on one line.
void draw_leave_network_row(bool& confirming, AppCommands& commands);

} // namespace quorvel::desktop
