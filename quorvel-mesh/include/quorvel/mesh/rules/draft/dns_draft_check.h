#pragma once
// The checks of DNS settings against the network itself, for settings that go into a draft of
// the signed rules: beyond what any settings must pass, they may not make the network's own
// resolver ask itself, hide names under another network's domain, or give a device's name to
// a record, and their records lead to machines that are there.
//
// The network's own resolver answers at the IPv4 range's address with 0.0.15.254 added in (the
// last but one address of the /20) and at the IPv6 range's address with its last byte 0x35.
// Both checks only read; each returns the first problem as a text for people.

#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/proto/dns_settings.h"

#include "quorvel/base/error.h"

#include <span>
#include <string_view>

namespace quorvel::mesh {

inline constexpr std::string_view SERVER_ASKS_ITSELF =
    "{} is Quorvel's own answer to names, so it would ask itself";
inline constexpr std::string_view SERVER_INSIDE_NETWORK =
    "{} is inside the private network, and there would be no names before it is connected";
inline constexpr std::string_view DOMAIN_IS_NOT_EARLIER =
    "{} is the network's domain, and cannot be an earlier one too";
inline constexpr std::string_view NOT_A_NAME_OF_NETWORK =
    "{} is not a name of this network: those end in {}";
inline constexpr std::string_view NAME_OF_A_DEVICE = "{} is already the name of a device";
inline constexpr std::string_view NO_MACHINE_CALLED = "there is no machine called {}";

// The servers, earlier domains, records and search domains of `settings` against the ranges
// and the domain: `settings.domain`, or `label` (made of the network's name) without one.
// Refusals: `SERVER_ASKS_ITSELF`, `SERVER_INSIDE_NETWORK` (only while `encrypted`, for the
// servers of all names), `DOMAIN_IS_NOT_EARLIER`, `NOT_A_NAME_OF_NETWORK`.
base::Result<void> check_dns_names_for_draft(const proto::DnsSettings& settings,
                                             const Ranges& ranges, std::string_view label);

// The records of `settings` that `previous` did not hold with the same target: a private
// record's first label is no member's name, and a machine it leads to is a machine of
// `members`. Refusals: `NAME_OF_A_DEVICE`, `NO_MACHINE_CALLED`.
base::Result<void> check_dns_name_target(const proto::DnsSettings& settings,
                                         const proto::DnsSettings& previous,
                                         std::span<const Member> members);

} // namespace quorvel::mesh
