#pragma once
// The People page's dialogs: the invite form's button row and the question before a person's
// role changes or the person is removed. The page draws the bodies, opens each dialog with its
// title and acts on the record's flags right after the call.
//
// Each function returns false when the person closed the dialog (Escape, a click beside it);
// such a close raises no flag.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view INVITE_ID = "invite";
inline constexpr float INVITE_WIDTH = 500;
inline constexpr std::string_view CREATE_INVITE = "Create invite";
// Why "Create invite" is greyed when the form gives no reason.
inline constexpr std::string_view CREATING_THE_INVITE = "Creating the invite";
// How long a fresh invite stays good: seven days, the most an invite that makes an admin may.
inline constexpr std::uint64_t FRESH_INVITE_LIFETIME_SECONDS = 604800;

struct InviteDialog {
  // The lifetime the form's choice edits.
  std::uint64_t lifetime_seconds = FRESH_INVITE_LIFETIME_SECONDS;
  // Whether the form can be sent now, and why not.
  bool enabled = false;
  std::optional<std::string> reason;
  bool busy = false;
  // Raised: a body that raised it (Enter in its last field) keeps it.
  bool create = false;
  bool cancel = false;
};

// "Create invite", greyed unless the record enables it and nothing runs; its click, or Enter
// while nothing is focused, raises create. "Cancel" sets cancel; a spinner follows while busy.
// `title` is the page's ("Invite another device of {}", filled in).
bool show_invite_dialog(InviteDialog& dialog, std::string_view title,
                        const std::function<void()>& body);

inline constexpr std::string_view CONFIRM_PERSON_ID = "confirm-person";
inline constexpr float CONFIRM_PERSON_WIDTH = 460;

enum class PersonChange : std::uint8_t { Remove, MakeAdmin, MakeMember };

struct ConfirmPersonDialog {
  // "Remove person", "Make admin" or "Make member".
  std::string label;
  // Set for a removal: the bin and the danger style.
  bool dangerous = false;
  bool busy = false;
  bool confirm = false;
  bool cancel = false;
};
// The record as the change starts it.
ConfirmPersonDialog confirm_person_dialog(PersonChange change);
// "Remove ada@example.com?", "Make … an admin?" or "Make … a member?"; the person is taken as
// plain text, whatever characters it holds.
std::string confirm_person_title(PersonChange change, std::string_view person);

// The record's button, enabled unless busy; its click, or Enter while nothing is focused,
// sets confirm. "Cancel" sets cancel; a spinner follows while busy.
bool show_confirm_person_dialog(ConfirmPersonDialog& dialog, std::string_view title,
                                const std::function<void()>& body);

} // namespace quorvel::desktop
