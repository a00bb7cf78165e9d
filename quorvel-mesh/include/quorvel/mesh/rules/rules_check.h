#pragma once
// The consistency checks that every decoded document passes before it is accepted, whoever
// signed it, and that the drafting code runs before it signs: size limits, numbers given out
// once and below `next`, valid names, tags and rules, references that point at devices and
// people that are there, and at least one admin's device left.
//
// The checks run in a fixed order and the first refusal is returned, so every program refuses
// a broken version with the same text.

#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/base/error.h"

#include <cstddef>
#include <string_view>
#include <vector>

namespace quorvel::mesh {

// Limits of one document.
inline constexpr std::size_t MAX_DEVICES = 5000;
inline constexpr std::size_t MAX_PEOPLE = 5000;
inline constexpr std::size_t MAX_REMOVED = 20000;
inline constexpr std::size_t MAX_SPENT_PASSES = 20000;
inline constexpr std::size_t MAX_RULES_OF_A_KIND = 2000;
inline constexpr std::size_t MAX_INVITES = 2000;
inline constexpr std::size_t MAX_SUBNET_RULES = 2000;
inline constexpr std::size_t MAX_SUBNET_APPROVALS = 500;
inline constexpr std::size_t MAX_EXIT_RULES = 2000;
inline constexpr std::size_t MAX_EXIT_APPROVALS = 100;
inline constexpr std::size_t MAX_AUTHORITIES = 256;
inline constexpr std::size_t MAX_AUTHORITY_CERT_BYTES = 4096;
inline constexpr std::size_t MAX_NETWORK_NAME_BYTES = 256;
inline constexpr std::size_t MAX_TAGS_PER_DEVICE = 32;
inline constexpr std::size_t MAX_PORT_RANGES_PER_RULE = 64;
inline constexpr std::size_t MAX_ADMINS_DEVICES = 256;
// Host numbers of members run from 1 to this.
inline constexpr std::uint16_t MAX_HOST_NUMBER = 4093;
// An invitation that makes an admin ends within this many milliseconds of being made.
inline constexpr std::uint64_t ADMIN_INVITE_LIFETIME_MS = 7ull * 24 * 60 * 60 * 1000;

// Refusals, in the order of the checks; "{}" is a device's name, a tag or a side's text.
inline constexpr std::string_view TOO_MANY_DEVICES =
    "a network with signed rules has at most 5000 devices and as many people";
inline constexpr std::string_view TOO_MANY_RULES =
    "a network has at most 2000 rules of a kind, and as many open invitations";
inline constexpr std::string_view TOO_MANY_SUBNET_RULES =
    "a network has at most 2000 rules for subnets, and 500 of them";
inline constexpr std::string_view TOO_MANY_EXIT_RULES =
    "a network has at most 2000 rules for exits, and 100 exits";
inline constexpr std::string_view TOO_MANY_AUTHORITIES =
    "there are more authorities than admins' devices";
inline constexpr std::string_view AUTHORITY_CERT_SIZE = "an authority's certificate is too large";
inline constexpr std::string_view TWO_AUTHORITIES = "an admin's device has two authorities";
inline constexpr std::string_view HTTPS_NOT_WRITTEN =
    "HTTPS is on, but its part would not be written";
inline constexpr std::string_view NETWORK_NEEDS_NAME = "the network needs a name";
inline constexpr std::string_view DEVICES_COLLIDE =
    "two devices have the same key, name or address";
inline constexpr std::string_view NUMBER_TWICE = "a number was given out twice";
inline constexpr std::string_view NUMBER_TOO_EARLY = "a number was given out too early";
inline constexpr std::string_view NOT_A_DEVICE_NAME = "{} is not a name for a device";
inline constexpr std::string_view OWNER_NOT_HERE = "{} belongs to nobody who is here";
inline constexpr std::string_view MACHINE_BELONGS_TO_NOBODY =
    "{} is a machine, and machines belong to nobody";
inline constexpr std::string_view NO_POSSIBLE_HOST = "{} has no possible address";
inline constexpr std::string_view TOO_MANY_TAGS = "a device can have at most 32 tags";
inline constexpr std::string_view PORT_RULE_NEEDS_PORT =
    "a rule for ports must name at least one port";
inline constexpr std::string_view TOO_MANY_PORT_RANGES =
    "a rule can have at most 64 ports and ranges";
inline constexpr std::string_view PORT_RULE_TARGETS =
    "roles and people apply to client devices; select machines by name, tag or *";
inline constexpr std::string_view MACHINE_RULE_NEEDS_PORT =
    "a rule between machines must name at least one port";
inline constexpr std::string_view MACHINE_RULE_SIDES =
    "a rule between machines names its machines by name or tag:NAME, not {}: *, roles and "
    "people never match machines";
inline constexpr std::string_view MACHINE_RULE_NOT_MACHINE =
    "{} is not a machine, and rules between machines name machines";
inline constexpr std::string_view SUBNET_RULE_NEEDS_PORT =
    "a rule for a subnet must name at least one port";
inline constexpr std::string_view SUBNET_MACHINE_NOT_HERE =
    "a subnet is behind a machine that is not here";
inline constexpr std::string_view RUN_AS_MACHINE_NOT_HERE =
    "an account for commands is used on a machine that is not here, or is not one";
inline constexpr std::string_view EXIT_NOT_HERE = "an exit is a machine that is not here";
inline constexpr std::string_view FRONT_MACHINE_NOT_HERE =
    "something is served over HTTPS by a machine that is not here";
inline constexpr std::string_view INVITE_FOR_NOBODY = "an invitation is for nobody who is here";
inline constexpr std::string_view ADMIN_INVITE_TERMS =
    "invitations that make admins work once and end within seven days";
inline constexpr std::string_view NO_POSSIBLE_ADDRESSES = "the network has no possible addresses";
inline constexpr std::string_view DNS_NOT_PROPER = "the DNS settings are not in their proper form";
inline constexpr std::string_view PQ_KEY_NOT_HERE =
    "a post-quantum key belongs to no device here, or is there twice";
inline constexpr std::string_view PQ_ADMIN_MUST_STAY =
    "at least one admin's device with post-quantum signatures has to stay: nobody could change "
    "the rules any more";
inline constexpr std::string_view ADMIN_MUST_STAY =
    "at least one admin's device has to stay: nobody could change the rules any more";
inline constexpr std::string_view TOO_MANY_ADMINS =
    "a network can have at most 256 admins' devices";
// Of the side check.
inline constexpr std::string_view NO_DEVICE_CALLED = "no device is called {}";
inline constexpr std::string_view RULE_FOR_NOBODY = "a rule is for somebody who is not here";

// Returns the first refusal (kind InvalidData) or success; changes nothing.
base::Result<void> check_document(const Document& document);

// The ids of the admins' devices: members of place App and role Admin whose owner, if they
// have one, is a person with the role Admin. Once each, ascending by byte order; this is the
// list a version's `signers` must equal.
std::vector<EndpointId> admins_devices(const Document& document);

// Whether `member` is one of the admins' devices of `document`.
bool is_admins_device(const Document& document, const Member& member);

// The side of a port rule's machines and its ports: at least one port and at most 64 ranges,
// the machines by name, tag or *; then both sides against the document.
base::Result<void> check_port_rule(const Document& document, const proto::PortRuleSpec& spec);

// A rule between machines: ports as for a port rule, both sides a device by name or a tag,
// and a named device a machine.
base::Result<void> check_machine_rule(const Document& document, const MachineRuleSpec& spec);

} // namespace quorvel::mesh
