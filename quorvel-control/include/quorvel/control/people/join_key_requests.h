#pragma once
// An admin device's changes to join keys and people, a member's key for another computer of
// their own, and the wording of what a removal took with it.
//
//     CreateJoinKey  approved  "created a {single-use|reusable} {machine|client|admin client}
//                              join key[ for {email}] ({expires in 1h|no expiry})"  JoinKey
//     AddUser      admin  "added {email} as {admin|member} and created an invite"  UserAdded
//     RevokeKey    admin  "revoked join key {id} made by {maker}"        KeyRevoked
//     RemoveUser   admin  "removed {email}[ and their devices {names}]{removal note}"
//                         announced                                     UserRemoved
//     SetUserRole  admin  "made {email} {admin|member}{removal note}"   announced
//                                                                       UserUpdated
//
// A device that is not an admin device may only make a single-use key for a person's computer
// of its own person, which lasts at most MEMBER_KEY_MAX_SECS; it is made for the person as
// stored, whatever letter case the request named them in. An invitation that makes an admin
// lasts from 1 s to 7 days. AddUser adds the person before it makes the invitation's key: when
// the key cannot be made the person stays, without an invitation and without an activity
// record. The replies carry the key's join ticket.
//
// RevokeKey takes the key's id exactly as the key list shows it; an id that names no key in
// force, or more than one, is refused by the store and nothing is revoked.

#include "quorvel/control/devices/device_requests.h"
#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/people/store/people.h"
#include "quorvel/control/server/control_call.h"
#include "quorvel/control/server/control_server.h"

#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel::control {

inline constexpr std::string_view ONLY_SINGLE_USE_OWN_KEYS =
    "you can only create single-use keys for your own devices";
inline constexpr std::string_view ONLY_OWN_DEVICE_KEYS =
    "you can only create keys for your own devices";
inline constexpr std::string_view CANNOT_REMOVE_YOURSELF =
    "you cannot remove yourself; ask another admin";
inline constexpr std::string_view CANNOT_DROP_OWN_ADMIN_ROLE =
    "you cannot remove your own admin role; ask another admin";

// The longest lifetime of a key made by a device that is not an admin device; a longer one, or
// none, becomes this.
inline constexpr std::uint64_t MEMBER_KEY_MAX_SECS = 3600;

inline constexpr std::string_view KEY_CREATED_LOG = "join key created";
inline constexpr std::string_view PERSON_ADDED_LOG = "person added";
inline constexpr std::string_view KEY_REVOKED_LOG = "join key revoked";
inline constexpr std::string_view PERSON_REMOVED_LOG = "person removed";

// "single-use" or "reusable"; "machine", "client" or "admin client"; the person part; the
// lifetime part.
inline constexpr std::string_view KEY_CREATED = "created a {} {} join key{} ({})";
inline constexpr std::string_view SINGLE_USE_KEY = "single-use";
inline constexpr std::string_view REUSABLE_KEY = "reusable";
inline constexpr std::string_view MACHINE_KEY = "machine";
inline constexpr std::string_view CLIENT_KEY = "client";
inline constexpr std::string_view ADMIN_CLIENT_KEY = "admin client";
inline constexpr std::string_view KEY_FOR_PERSON = " for {}";
// "{}" is the lifetime as `describe_duration` words it.
inline constexpr std::string_view KEY_EXPIRES_IN = "expires in {}";
inline constexpr std::string_view KEY_NEVER_EXPIRES = "no expiry";
// The e-mail and "admin" or "member".
inline constexpr std::string_view PERSON_ADDED = "added {} as {} and created an invite";
inline constexpr std::string_view KEY_REVOKED = "revoked join key {} made by {}";
// The maker of a key made on the control plane's command line.
inline constexpr std::string_view COMMAND_LINE_MAKER = "quorvel-control";
// The e-mail, the devices part and the removal note.
inline constexpr std::string_view PERSON_REMOVED = "removed {}{}{}";
inline constexpr std::string_view AND_THEIR_DEVICES = " and their devices {}";
// A role as activity texts name it.
inline constexpr std::string_view ADMIN_ROLE_WORD = "admin";
inline constexpr std::string_view MEMBER_ROLE_WORD = "member";
std::string_view role_word(proto::MemberRole role);

// The e-mail, the role's word, and the removal note.
inline constexpr std::string_view ROLE_MADE = "made {} {}{}";

// Whether `email`, trimmed, is the e-mail of the person who owns `caller`, in ASCII letters of
// either case.
bool is_own_email(const proto::Device& caller, std::string_view email);

// The parts of the running control plane that the requests about people and join keys use.
struct JoinKeyRequestParts {
  ServedStore store;
  base::Clock& clock;
  std::shared_ptr<LiveNetwork> live;
  SetOnce<ControlIdentity>& identity;
};

// Refused ONLY_ADMIN_DEVICES for a device of nobody that is not an admin device,
// ONLY_SINGLE_USE_OWN_KEYS and ONLY_OWN_DEVICE_KEYS as above, and by the store.
boost::asio::awaitable<base::Result<proto::ControlReply>>
answer_create_join_key(JoinKeyRequestParts parts, crypto::EndpointId peer,
                       proto::ControlRequest request);
// Refused `mesh::ADMIN_INVITES_LAST_A_WEEK` before anything is added, and by the store.
boost::asio::awaitable<base::Result<proto::ControlReply>>
answer_add_user(JoinKeyRequestParts parts, crypto::EndpointId peer, proto::ControlRequest request);
boost::asio::awaitable<base::Result<proto::ControlReply>>
answer_revoke_key(JoinKeyRequestParts parts, crypto::EndpointId peer,
                  proto::ControlRequest request);
// Refused CANNOT_REMOVE_YOURSELF for the caller's own person.
boost::asio::awaitable<base::Result<proto::ControlReply>>
answer_remove_user(JoinKeyRequestParts parts, crypto::EndpointId peer,
                   proto::ControlRequest request);
// Refused CANNOT_DROP_OWN_ADMIN_ROLE when the caller's own person would become a member.
boost::asio::awaitable<base::Result<proto::ControlReply>>
answer_set_user_role(JoinKeyRequestParts parts, crypto::EndpointId peer,
                     proto::ControlRequest request);

} // namespace quorvel::control
