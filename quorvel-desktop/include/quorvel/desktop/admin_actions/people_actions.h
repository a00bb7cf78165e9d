#pragma once
// The changes that the People page makes to who belongs to the network: a person's role, a
// person with their devices, the devices of one of their computers, and invitations. Each ends
// in the text the page shows on success, and goes the way of admin_action.h: one control
// request where the rules are not signed, a signed change where they are.
//
// `asker` names this device (its node, key, control plane and the network's keeper); its key
// must be set. Labels are made by the page (a person's trimmed name, else the e-mail).

#include "quorvel/desktop/admin_actions/admin_action.h"

#include "quorvel/mesh/rules/client/rules_sync.h"

#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/device.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

// The label and AN_ADMIN or A_MEMBER.
inline constexpr std::string_view PERSON_IS_NOW = "{} is now {}";
inline constexpr std::string_view AN_ADMIN = "an admin";
inline constexpr std::string_view A_MEMBER = "a member";
// The label, then the names of the devices that went with the person.
inline constexpr std::string_view PERSON_REMOVED = "{} removed";
inline constexpr std::string_view PERSON_REMOVED_WITH = "{} removed with {}";
// How long an invitation lasts unless the admin picks another time: 7 days.
inline constexpr std::uint64_t DEFAULT_INVITE_SECS = 7ull * 24 * 60 * 60;

// Gives the person with `email` the role `role`: "{label} is now an admin" or "... a member".
// With signed rules an admin's own person cannot be made a member ("you cannot remove your own
// admin role; ask another admin"); the person's devices and invitations follow the role.
boost::asio::awaitable<base::Result<std::string>> change_person_role(mesh::RulesAsker asker,
                                                                     std::string email,
                                                                     std::string label,
                                                                     proto::MemberRole role);

// Removes the person with `email` together with their devices: "{label} removed", or "{label}
// removed with a, b and c" naming the devices. With signed rules an admin cannot remove their
// own person ("you cannot remove yourself; ask another admin").
boost::asio::awaitable<base::Result<std::string>>
remove_person(mesh::RulesAsker asker, std::string email, std::string label);

// Removes the devices `device_ids` (each 64 hexadecimal digits) of one computer, one change
// each, in order: "{label} removed from the network". The first failure ends it with that
// failure; the devices before it stay removed and those after it are not tried.
boost::asio::awaitable<base::Result<std::string>>
remove_computer_devices(mesh::RulesAsker asker, std::string label,
                        std::vector<std::string> device_ids);

// What an invitation is for: one more device of `for_person`, or, without one, a new person
// with `email` and `name` (both trimmed by the caller; the name may be empty).
struct PersonInvite {
  std::optional<proto::User> for_person;
  std::string email;
  std::string name;
  proto::MemberRole role = proto::MemberRole::Member;
  // How long the invitation can be used; one that makes an admin lasts 1 to 604800 seconds.
  std::uint64_t validity_secs = DEFAULT_INVITE_SECS;
};

// Makes the invitation and gives its join ticket as text ("qvj" and base32). With signed rules
// the invitation brings in one computer of the person (a client device), works once and ends
// after the validity; a new person is added in the same version. Refusals, besides those of
// the admin actions: "{} is already in this network", "names are at most 128 characters",
// "invites and keys that make admins last at most 7 days".
boost::asio::awaitable<base::Result<std::string>> create_invite(mesh::RulesAsker asker,
                                                                PersonInvite terms);

} // namespace quorvel::desktop
