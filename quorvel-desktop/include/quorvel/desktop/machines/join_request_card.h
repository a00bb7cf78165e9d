#pragma once
// The card of a device that waits for a yes to join the network or to come back: its title,
// the warning that says who may safely approve it, the code it must show, and "Approve" and
// "Refuse". The card only reports the answer; the page starts the answering action. Window
// thread only.

#include "quorvel/desktop/machine_views/machine_rows.h"

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view WANTS_TO_JOIN = "{} wants to join";
inline constexpr std::string_view WANTS_TO_COME_BACK = "{} wants to come back";
inline constexpr std::string_view SIGNED_IN_AS_YOU_MEMBER =
    "Somebody signed in on it as you. It becomes a device of yours and gets your access, so "
    "approve it only if that was you.";
inline constexpr std::string_view SOMEONE_USED_AN_INVITE =
    "Someone used an invite on it. Approve it only if you know who that was.";
inline constexpr std::string_view SIGNED_IN_AS_YOU =
    "Somebody signed in on it as you. Approve it only if that was you.";
inline constexpr std::string_view SOMEONE_ELSE_SIGNED_IN =
    "{} signed in on it. Approve it only if you know that was really them.";
inline constexpr std::string_view BECOMES_ADMINS_DEVICE =
    "It becomes an admin\u2019s device, which can change the whole network.";

// One waiting device as the Machines page hands it to its card.
struct JoinRequest {
  std::string name;
  // Who signed in on it; none when it came with an invitation or key that names nobody.
  std::optional<std::string> email;
  // The code the waiting device shows.
  std::string code;
  // It was in the network before.
  bool comes_back = false;
  // Approving it makes it an admin's device.
  bool becomes_admin = false;
};

// What this app's device is, as the card reads it each frame.
struct JoinRequestViewer {
  bool is_admin = false;
  std::optional<std::string> email;
};

// "{} wants to join" or "{} wants to come back".
std::string join_request_title(const JoinRequest& request);

// On a device that is no admin's, the warning that it becomes the viewer's; else by who signed
// in: nobody named, the viewer (the same e-mail byte for byte), or someone else by e-mail.
std::string join_request_warning(const JoinRequest& request, const JoinRequestViewer& viewer);

// The card across the available width; the buttons are disabled while `answering` (an answer
// for this request runs). Approve or Refuse when one was clicked.
WaitingChoice show_join_request_card(const JoinRequest& request, const JoinRequestViewer& viewer,
                                     bool answering);

} // namespace quorvel::desktop
