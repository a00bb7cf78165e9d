#pragma once
// The People page: who belongs to the network and with which computers, and, for an admin,
// inviting a person or one more computer of a person, changing a person's role and removing
// people and computers. Everything slow runs on the runtime; the page starts it, takes the
// outcome on a later frame and draws.
//
//     frame:  take the outcomes -> draw_people(page, view) -> PeopleAsked
//             -> apply_people_asked(page, asked, context)  (starts actions, opens the link)
//
// The page's texts of people, e-mails and device names come from the control plane and are
// drawn as plain text. Window thread only.

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/admin_actions/people_fetch.h"
#include "quorvel/desktop/app_state/page_context.h"
#include "quorvel/desktop/loaders/loader.h"
#include "quorvel/desktop/page_parts/admin_asker.h"

#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/device.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view EMAIL_FIELD = "Email";
inline constexpr std::string_view EMAIL_HINT = "ann@example.com";
inline constexpr std::string_view NAME_FIELD = "Name";
inline constexpr std::string_view NAME_HINT = "Shown in lists and the activity log";
inline constexpr std::string_view ONE_MORE_COMPUTER =
    "This creates an invite for one more computer. It gets the same role and access they have.";
inline constexpr std::string_view COPY_BEFORE_CLOSING =
    "Copy the invite before you close this. It is not shown again.";
inline constexpr std::string_view INVITE_DONE = "Done";
inline constexpr std::string_view INVITE_ANOTHER_DEVICE = "Invite another device";
inline constexpr std::string_view MAKE_ADMIN = "Make admin";
inline constexpr std::string_view MAKE_MEMBER = "Make member";
inline constexpr std::string_view REMOVE_PERSON = "Remove person";
inline constexpr std::string_view CANNOT_CHANGE_OWN_ROLE =
    "You cannot take your own admin role away. Ask another admin to do it.";
inline constexpr std::string_view CANNOT_REMOVE_YOURSELF =
    "You cannot remove yourself. Ask another admin to do it.";

// The invite dialog once the invite was made.
struct CreatedInvite {
  std::string code;
  std::string message;
};

// The invite dialog's state, from "Invite person" or "Invite another device".
struct InviteDraft {
  std::string email;
  std::string name;
  // Set when the invite is for one more computer of this person.
  std::optional<proto::User> for_person;
  std::optional<std::string> error;
  std::optional<CreatedInvite> created;
  bool copied = false;
  bool close_tried = false;
  std::uint64_t validity_secs = 604'800;
  std::optional<StartedAction> task;
  bool make_admin = false;
  // The e-mail field had the keyboard focus once.
  bool focused = false;
};

struct ConfirmRole {
  proto::User person;
};
struct ConfirmRemovePerson {
  proto::User person;
};
// One computer's devices (never none), copied so the question stands while the list changes.
struct ConfirmRemoveDevices {
  std::string label;
  std::vector<proto::Device> devices;
};
using PersonConfirm = std::variant<ConfirmRole, ConfirmRemovePerson, ConfirmRemoveDevices>;

// The confirmation's title and its danger button.
struct ConfirmWords {
  std::string title;
  std::string_view button;
  friend bool operator==(const ConfirmWords&, const ConfirmWords&) = default;
};
ConfirmWords confirm_words(const PersonConfirm& confirm);

// "Send this invite" once made; "Invite another device of {}" or "Invite a person" before.
std::string invite_dialog_title(const InviteDraft& draft);

// What the page's actions and fetches are given; the App sets it, tests their own.
struct PeopleLinks {
  RulesAskerMaker asker;
  // Where the newest release is downloaded, named by the invite's instructions.
  std::string download_page;
};

struct PeoplePage {
  static constexpr Page PAGE = Page::People;
  PeoplePage();

  std::shared_ptr<PeopleLinks> links;
  std::optional<PersonConfirm> confirm;
  std::string search;
  Loader<std::vector<proto::User>> people_loader;
  Loader<PeopleAccess> access_loader;
  std::optional<InviteDraft> invite;
  std::optional<std::string> confirm_error;
  std::optional<StartedAction> confirm_task;
  // The people whose card is turned away from the list's default.
  std::set<std::string> expanded_people;
};

// What the page reads of the app this frame.
struct PeopleView {
  std::span<const proto::Device> devices;
  const proto::Device* own = nullptr;
  const std::optional<std::string>& network_name;
  // This device's id, when known.
  bool own_id_known = false;
  std::uint64_t now_ms = 0;
};

// What a frame asked the page to do.
struct PeopleAsked {
  bool create_invite = false;
  bool confirmed = false;
  bool open_download_page = false;
  bool show_access = false;
  bool reload_people = false;
  friend bool operator==(const PeopleAsked&, const PeopleAsked&) = default;
};

// Inside a card's menu: "Invite another device" opens the invite for one more computer of
// the person, "Copy email address" copies it, "Make admin" or "Make member" and "Remove person"
// ask for the confirmation (replacing an open one, its error cleared). The last two are
// greyed for the viewer, with the reason on hover.
void show_person_menu(PeoplePage& page, const proto::User& person, bool is_viewer);

// Takes the finished invite and confirmation actions: a confirmed change that succeeded is a
// green toast, closes the confirmation and fetches the people again; a failure stays in the
// confirmation. A made invite shows its code and instructions.
void take_people_outcomes(PeoplePage& page, const PeopleView& view, Toasts& toasts);

// Draws the header, the stale notice, the list and the open dialogs. Edits what the person
// types in place; the rest is asked for.
PeopleAsked draw_people(PeoplePage& page, const PeopleView& view);

// Starts what was asked. Without this device's id an invite is not started and the dialog
// says kit::CONTROL_PLANE_NOT_KNOWN_YET.
void apply_people_asked(PeoplePage& page, const PeopleAsked& asked, PageContext& context);

void show_page(PeoplePage& page, PageContext& context);
// After this device left its network: nothing of the old network stays.
void network_left(PeoplePage& page, PageContext& context);

} // namespace quorvel::desktop
