#pragma once
// Draft steps that change who belongs to a network: people and their roles, devices, the
// invitations and join keys by which devices join, and taking a network back with its
// recovery code.
//
// Each step works on a `RulesDraft` (rules_draft.h) at the draft's time, by the draft's device.
// It refuses with a text for people (kind InvalidInput), or changes the draft and returns what
// it made, changed or took out, as the lists of people and devices show them. A refused step
// may have changed the draft already; the caller drops it. Limits no step checks are checked
// when the draft is sealed.

#include "quorvel/mesh/rules/draft/rules_draft.h"

#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/waiting_device.h"

#include "quorvel/base/error.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::mesh {

inline constexpr std::string_view NAME_TOO_LONG = "names are at most 128 characters";
inline constexpr std::string_view ALREADY_IN_NETWORK = "{} is already in this network";
inline constexpr std::string_view PERSON_NAMED_NOT_FOUND = "person {} not found";
inline constexpr std::string_view CANNOT_DROP_OWN_ADMIN_ROLE =
    "you cannot remove your own admin role; ask another admin";
inline constexpr std::string_view CANNOT_REMOVE_YOURSELF =
    "you cannot remove yourself; ask another admin";
inline constexpr std::string_view HERE_AS_SOMETHING_ELSE =
    "{} is here as something else; remove it first";
inline constexpr std::string_view ADMIN_DEVICE_CANNOT_REMOVE_ITSELF =
    "an admin device cannot remove itself";
inline constexpr std::string_view DEVICE_NOT_FOUND = "device not found";
inline constexpr std::string_view MACHINES_BELONG_TO_NOBODY =
    "machines do not belong to people; leave out the person";
inline constexpr std::string_view PERSON_TO_ADD_NOT_FOUND =
    "person {} not found (add them with `qv user add`)";
inline constexpr std::string_view ADMIN_KEYS_NOT_REUSABLE =
    "keys that make admins cannot be reusable";
inline constexpr std::string_view ADMIN_INVITES_LAST_A_WEEK =
    "invites and keys that make admins last at most 7 days";
inline constexpr std::string_view JOIN_KEY_NOT_FOUND = "join key {} not found";
inline constexpr std::string_view SIGN_IN_AS_ADMIN_FIRST =
    "sign in on this device as somebody who is an admin of the network first";

// The longest validity of an invitation that makes an admin, in seconds.
inline constexpr std::uint64_t MAX_ADMIN_INVITE_SECS = 7ull * 24 * 60 * 60;
// Bytes of an invitation's gate that make its join key id.
inline constexpr std::size_t JOIN_KEY_ID_BYTES = 6;

// Adds a person with the address `email`, `name` (trimmed) and `role`, numbered from `next`.
// Refusals: those of `parse_email_address`, `NAME_TOO_LONG` over 128 bytes,
// `ALREADY_IN_NETWORK`.
base::Result<proto::User> add_person_to_draft(RulesDraft& draft, std::string_view email,
                                              std::string_view name, proto::MemberRole role);

// Gives the person `role`. An admin's devices become admins, the person's reusable invitations
// go and the others make admins for at most seven days more; a member's devices lose the
// invitations they made. Refusals: `PERSON_NAMED_NOT_FOUND`, `CANNOT_DROP_OWN_ADMIN_ROLE`.
base::Result<proto::User> set_role_in_draft(RulesDraft& draft, std::string_view email,
                                            proto::MemberRole role);

struct RemovedPerson {
  proto::User person;
  std::vector<proto::Device> devices;
};

// Removes the person with their devices, invitations and every rule that names them.
// Refusals: `PERSON_NAMED_NOT_FOUND`, `CANNOT_REMOVE_YOURSELF`.
base::Result<RemovedPerson> remove_person_from_draft(RulesDraft& draft, std::string_view email);

// Makes a waiting device a member, adding its person (as a member without a name) when the
// network does not list them yet; a member that asks again as what it is is renewed. Refusals:
// those of `add_person_to_draft`, `PERSON_NAMED_NOT_FOUND`, `HERE_AS_SOMETHING_ELSE`.
base::Result<proto::Device> admit_device_in_draft(RulesDraft& draft, const proto::Waiting& waiting);

// Removes the member named `text` (or with that id). Refusals: `DEVICE_NAMED_NOT_FOUND`,
// `ADMIN_DEVICE_CANNOT_REMOVE_ITSELF`, `DEVICE_NOT_FOUND`.
base::Result<proto::Device> remove_device_in_draft(RulesDraft& draft, std::string_view text);

// Removes the members `ids` and everything that points at them: their invitations, rules that
// name them, their subnets, exits, web apps, run-as uses and post-quantum keys; each id is
// recorded as removed by the draft's version. Returns the removed members' entries.
std::vector<proto::Device> drop_device_references_in_draft(RulesDraft& draft,
                                                           std::span<const EndpointId> ids);

// What an invitation or a join key is for.
struct InviteRequest {
  // The person whose device it brings in, by e-mail address.
  std::optional<std::string> owner;
  proto::DeviceKind kind = proto::DeviceKind::Agent;
  proto::MemberRole role = proto::MemberRole::Member;
  bool reusable = false;
  // 0 for no end.
  std::uint64_t validity_secs = 0;
};

// Opens an invitation for the ticket whose secret is `secret`, and returns when it ends.
// Invitations that make admins work once and end within seven days. Refusals:
// `MACHINES_BELONG_TO_NOBODY`, `PERSON_TO_ADD_NOT_FOUND`, `ADMIN_KEYS_NOT_REUSABLE`,
// `ADMIN_INVITES_LAST_A_WEEK`; kind Other only when OpenSSL fails.
base::Result<std::optional<std::uint64_t>>
add_invite_to_draft(RulesDraft& draft, const InviteRequest& request, const Bytes32& secret);

// The join key id of an invitation: its gate's first bytes in hex.
std::string join_key_id_of(const Invite& invite);

// Removes every invitation with the join key id `text` (trimmed, lower-cased), when one of them
// is open, and returns the open one as the list of join keys shows it. Refusal:
// `JOIN_KEY_NOT_FOUND`.
base::Result<proto::JoinKeyInfo> revoke_join_key_in_draft(RulesDraft& draft, std::string_view text);

// The device that takes a network back with its recovery code.
struct Admission {
  EndpointId id;
  std::string name;
  proto::Place place = proto::Place::App;
  // The person signed in on it.
  std::optional<std::string> email;
};

// Takes the network back for the signed-in person (or nobody): that person's other devices go
// (with nobody signed in, the admin devices without an owner), every other person becomes a
// member, every member loses the admin role, the invitations go, and this device is admitted
// as the one admin's device, recorded as the one that recovered the network. Machines stay.
// Refusals: `SIGN_IN_AS_ADMIN_FIRST`, `PERSON_NAMED_NOT_FOUND`, those of
// `admit_device_in_draft`, `DEVICE_NOT_FOUND`.
base::Result<void> take_back_in_draft(RulesDraft& draft, const Admission& admission);

} // namespace quorvel::mesh
