#pragma once
// An admin device's changes to join keys and people, and the wording of what a removal took
// with it.
//
//     RevokeKey    admin  "revoked join key {id} made by {maker}"        KeyRevoked
//     RemoveUser   admin  "removed {email}[ and their devices {names}]{removal note}"
//                         announced                                     UserRemoved
//     SetUserRole  admin  "made {email} {admin|member}{removal note}"   announced
//                                                                       UserUpdated
//
// RevokeKey takes the key's id exactly as the key list shows it; an id that names no key in
// force, or more than one, is refused by the store and nothing is revoked.

#include "quorvel/control/control_routes.h"
#include "quorvel/control/devices.h"

#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace quorvel::control {

inline constexpr std::string_view CANNOT_REMOVE_YOURSELF =
    "you cannot remove yourself; ask another admin";
inline constexpr std::string_view CANNOT_DROP_OWN_ADMIN_ROLE =
    "you cannot remove your own admin role; ask another admin";

inline constexpr std::string_view KEY_REVOKED_LOG = "join key revoked";
inline constexpr std::string_view PERSON_REMOVED_LOG = "person removed";

inline constexpr std::string_view KEY_REVOKED = "revoked join key {} made by {}";
// The maker of a key made on the control plane's command line.
inline constexpr std::string_view COMMAND_LINE_MAKER = "quorvel-control";
// The e-mail, the devices part and the removal note.
inline constexpr std::string_view PERSON_REMOVED = "removed {}{}{}";
inline constexpr std::string_view AND_THEIR_DEVICES = " and their devices {}";
// The e-mail, "admin" or "member", and the removal note.
inline constexpr std::string_view ROLE_MADE = "made {} {}{}";

inline constexpr std::string_view REMOVED_RULES_NOTE = "; removed the rules that named it: {}";
inline constexpr std::string_view DELETED_KEYS_NOTE = "; deleted {} join key(s)";

// What follows an activity text after a removal: the rules it removed (access rules first,
// then rules for ports, as "#id (rule)"), then the number of join keys it deleted; empty when
// it removed neither.
std::string removal_note(const RemovedWith& removed);

// Whether `email`, trimmed, is the e-mail of the person who owns `caller`, in ASCII letters of
// either case.
bool is_own_email(const proto::Device& caller, std::string_view email);

boost::asio::awaitable<base::Result<proto::ControlReply>>
answer_revoke_key(ControlCall call, proto::ControlRequest request);
// Refused CANNOT_REMOVE_YOURSELF for the caller's own person.
boost::asio::awaitable<base::Result<proto::ControlReply>>
answer_remove_user(ControlCall call, proto::ControlRequest request);
// Refused CANNOT_DROP_OWN_ADMIN_ROLE when the caller's own person would become a member.
boost::asio::awaitable<base::Result<proto::ControlReply>>
answer_set_user_role(ControlCall call, proto::ControlRequest request);

} // namespace quorvel::control
