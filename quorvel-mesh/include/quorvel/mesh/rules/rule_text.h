#pragma once
// The text forms in which admins write the sides of a rule, its ports and people's e-mail
// addresses (in the app's rule editor, on the website, on command lines), the normal forms
// that are stored, how a side matches a device, and the small checks every access rule and
// every network's address ranges pass.
//
// Text form of a side:
//
//     *               Any
//     NAME            Device (also "device:NAME"); 1-64 bytes of a-z, 0-9, "-"
//     tag:NAME        Tag; 1-32 bytes of a-z, 0-9, "-", not starting with "-"
//     role:admin      Role Admin ("role:member" for Member)
//     user:ADDRESS    User, the address in its normal form
//
// Port lists: "all" or "*" for every port, "" or "none" for none, else ports and ranges
// ("22, 80-90") kept sorted and merged. Permissions the same way: "all" or "*", "" or "none",
// else names ("exec, read").
//
// Every refusal is a text for people (kind InvalidInput) that callers show as it is.

#include "quorvel/mesh/rules/rules_document.h"
#include "quorvel/proto/access_rule.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/network_messages.h"
#include "quorvel/proto/permissions.h"
#include "quorvel/proto/port_ranges.h"

#include "quorvel/base/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::mesh {

inline constexpr std::string_view INVALID_TAG =
    "invalid tag {}: use 1-32 lower-case letters, digits or dashes";
inline constexpr std::string_view UNKNOWN_ROLE = "unknown role {} (use admin or member)";
inline constexpr std::string_view INVALID_SELECTOR =
    "invalid selector {}: use *, a device name, tag:NAME or role:admin|member";
inline constexpr std::string_view INVALID_EMAIL = "invalid email address {}";
inline constexpr std::string_view INVALID_PORT = "invalid port {}: use numbers from 1 to 65535";
inline constexpr std::string_view INVALID_PORT_ORDER =
    "invalid ports {}: the first one must be the lower one";
// With the piece in double quotes.
inline constexpr std::string_view UNKNOWN_PERMISSION =
    "unknown permission {} (use exec, shell, read, write, screen, device, usb or all)";
inline constexpr std::string_view RULE_ALLOWS_NOTHING = "a rule must allow something";
inline constexpr std::string_view ROLES_ARE_FOR_CLIENTS =
    "roles apply to client devices; select machines by name, tag or *";

inline constexpr std::size_t MAX_DEVICE_NAME_BYTES = 64;
inline constexpr std::size_t MAX_TAG_BYTES = 32;
inline constexpr std::size_t MAX_EMAIL_BYTES = 254;

// 1 to 64 bytes of a-z, 0-9 and "-".
bool is_device_name(std::string_view name);
// 1 to 32 bytes of a-z, 0-9 and "-", not starting with "-".
bool is_tag(std::string_view tag);

// Reads a side of a rule from its text form; the text is trimmed first. Refusals:
// `INVALID_TAG`, `INVALID_EMAIL`, `UNKNOWN_ROLE`, `INVALID_SELECTOR`.
base::Result<proto::Selector> parse_rule_principal(std::string_view text);

// The text form of a side, as `parse_rule_principal` reads it back.
std::string format_rule_principal(const proto::Selector& side);

// A rule as one line in activity records, refusals and log fields: "* -> tag:servers: shell,read"
// with the sides as `format_rule_principal` writes them and the permissions as
// `proto::permission_set_text` does. The rule's number is not part of it.
std::string access_rule_text(const proto::RuleSpec& rule);

// A rule for ports the same way, its ports after ": ports " as `proto::format_port_ranges`
// writes them: "* -> tag:db: ports 5432,8000-8100".
std::string port_rule_text(const proto::PortRuleSpec& rule);

// Whether the side takes in `device`. Machines (devices without a person) never match a
// role or a person.
bool principal_matches(const proto::Selector& side, const proto::Device& device);

// The address trimmed and lower-cased, when it has the shape of one; else `INVALID_EMAIL`
// with the trimmed, lower-cased text.
base::Result<std::string> parse_email_address(std::string_view text);

// A port list in canonical form; refusals `INVALID_PORT` and `INVALID_PORT_ORDER` for the
// first piece that fails.
base::Result<proto::PortRanges> parse_port_list(std::string_view text);

// A port from 1 to 65535, with spaces around it and an optional leading "+" allowed; else
// `INVALID_PORT` with the trimmed text.
base::Result<std::uint16_t> parse_port_number_text(std::string_view text);

// A typed set of permissions, read trimmed and lower-cased; pieces between commas are trimmed,
// empty ones skipped and repeats allowed. Refusal: `UNKNOWN_PERMISSION` with the first piece
// that is no permission, quoted and escaped (so "all, exec" names "all").
base::Result<proto::Permissions> parse_allowed_list_text(std::string_view text);

// The names of the permissions in the set, in their order (exec first), joined by ", ": the
// text that `parse_allowed_list_text` reads back; empty for no permission.
std::string format_allowed_list(proto::Permissions allow);

// The checks every access rule passes before its sides are looked at: it allows something,
// and the side of the machines is not a role. Refusals `RULE_ALLOWS_NOTHING`,
// `ROLES_ARE_FOR_CLIENTS`.
base::Result<void> check_access_rule_sides(const proto::RuleSpec& spec);

// The ranges when they leave the network possible addresses: the IPv4 block one of the 30
// /20 blocks inside 198.18.0.0/15 other than the first and the last, and the IPv6 prefix a
// unique-local /48 (fd, a 40-bit global id, then zeros).
std::optional<Ranges> network_ranges_if_valid(const Ranges& ranges);

} // namespace quorvel::mesh
