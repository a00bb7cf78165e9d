#pragma once
// Access rules as people read them: each rule one English sentence ("Everyone can do
// everything on all machines") with who, what and where in TEXT and the linking words in
// MUTED, and the line that says whom and what a rule matches right now ("Now: Ada on
// build-server").
//
// The rules are the signed rules' own records: an access rule (`proto::RuleSpec`), a rule for
// ports (`proto::PortRuleSpec`) and a rule for a network behind machines
// (`mesh::SubnetRuleSpec`). People are `proto::User` records whose `email` holds the reference
// that rules and device entries name the person by ("#7" under signed rules).

#include "quorvel/desktop/kit/response.h"
#include "quorvel/desktop/kit/text_layout.h"

#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/proto/access_rule.h"
#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/network_messages.h"
#include "quorvel/proto/permissions.h"
#include "quorvel/proto/port_ranges.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view EVERYONE = "Everyone";
// "{}" is the device's name, the tag.
inline constexpr std::string_view DEVICE_WHO = "Device {}";
inline constexpr std::string_view TAGGED_WHO = "Devices tagged {}";
inline constexpr std::string_view MEMBERS_WHO = "Members";
inline constexpr std::string_view ADMINS_WHO = "Admins";
inline constexpr std::string_view ALL_MACHINES = "all machines";
inline constexpr std::string_view NO_MACHINE = "no machine";
inline constexpr std::string_view TAGGED_MACHINES = "machines tagged {}";
inline constexpr std::string_view DO_EVERYTHING = "do everything";
inline constexpr std::string_view DO_NOTHING = "do nothing";
inline constexpr std::string_view ALL_PORTS = "all ports";
// "{}" are "port" or "ports" and the ports.
inline constexpr std::string_view THE_PORTS = "the {} {}";
inline constexpr std::string_view OPEN_PORTS = "open {}";
inline constexpr std::string_view USE_PORTS = "use {}";
inline constexpr std::string_view NO_ACCESS = "no access";

inline constexpr std::string_view NOW_ON = "Now: {} on {}";
inline constexpr std::string_view NOW_THROUGH = "Now: {} through {}";
inline constexpr std::string_view MATCHES_NO_MACHINE = "Matches no machine now";
inline constexpr std::string_view MATCHES_NOBODY = "Matches nobody now";
inline constexpr std::string_view MATCHES_NOBODY_AND_NO_MACHINE =
    "Matches nobody and no machine now";
inline constexpr std::string_view NO_APPROVED_NETWORK = "No approved network has this address now";

// The words of a rule's who: a person by the trimmed name the people list gives them, else by
// the reference the rule holds.
std::string principal_label(const proto::Selector& who, std::span<const proto::User> people);
// The words of a rule's where; a role or a person names no machine.
std::string machines_label(const proto::Selector& where);
// "do everything" for all seven, else the lower-case titles joined with "and".
std::string describe_permissions(proto::Permissions allow);
// "all ports", "the port 22", "the ports 22, 80 and 8000-8100".
std::string describe_ports(const proto::PortRanges& ports);

// What is wrong with the ports of a rule for a network behind a machine: none (the subnet
// message), more than 64 ranges; nothing for 1 to 64 ranges.
std::optional<std::string> format_rule_problem(const proto::PortRanges& ports);

// What a device may do on a machine as one sentence with its first letter capitalised: "No
// access" for nothing, else the permissions' words and "open" with the ports, joined with "and"
// ("Open shells and open the port 22").
std::string describe_access(const proto::PortRanges& ports, proto::Permissions allow);

// What a rule lets somebody do as one sentence with its first letter capitalised: "No access",
// the permissions' words alone ("do everything" for all seven), "open" with the ports alone,
// "Do everything and open …", or the granted permissions' words and "open" with the ports in
// one list joined with "and" ("Read files, write files and open the port 22").
std::string describe_rule_rights(const proto::PortRanges& ports, proto::Permissions allow);

// The four parts of a rule's sentence; " can " goes between who and what.
struct SentenceParts {
  std::string who;
  std::string what;
  std::string joiner;
  std::string where;
  friend bool operator==(const SentenceParts&, const SentenceParts&) = default;
};

SentenceParts rule_sentence_parts(const proto::RuleSpec& rule, std::span<const proto::User> people);
SentenceParts rule_sentence_parts(const proto::PortRuleSpec& rule,
                                  std::span<const proto::User> people);
SentenceParts rule_sentence_parts(const mesh::SubnetRuleSpec& rule,
                                  std::span<const proto::User> people);

// A rule's sentence as plain text: "Everyone can do everything on all machines", "Members can
// open the port 22 of nas".
std::string describe_access_rule(const proto::RuleSpec& rule, std::span<const proto::User> people);
std::string describe_port_rule(const proto::PortRuleSpec& rule,
                               std::span<const proto::User> people);
// "Everyone can use all ports of 10.1.0.0/16".
std::string describe_network_rule(const mesh::SubnetRuleSpec& rule,
                                  std::span<const proto::User> people);

// The sentence laid out at 14 points, wrapped at `width`: who, what and where in semibold TEXT,
// " can " and the joiner in MUTED. Nothing is drawn.
kit::TextLayout paint_rule_sentence(const SentenceParts& parts, float width);

// Each adds its rule's sentence as a label wrapped at `width`.
kit::Response paint_access_rule(const proto::RuleSpec& rule, std::span<const proto::User> people,
                                float width);
kit::Response paint_port_rule(const proto::PortRuleSpec& rule, std::span<const proto::User> people,
                              float width);
kit::Response paint_network_rule(const mesh::SubnetRuleSpec& rule,
                                 std::span<const proto::User> people, float width);

// What a rule matches now; `matches` only for the texts beginning "Now: ".
struct MatchPreview {
  std::string text;
  bool matches = false;
  friend bool operator==(const MatchPreview&, const MatchPreview&) = default;
};

// A person as the lists of people with their devices show them.
struct PersonDevices {
  std::string name;
  std::vector<proto::Device> devices;
};

// For access rules and rules for ports: the people owning a device the who matches (at most
// 4 named) on the devices the where matches (at most 5 named), in list order.
MatchPreview rule_match_preview(std::span<const PersonDevices> people_with_devices,
                                const proto::Selector& who, std::span<const proto::Device> devices,
                                const proto::Selector& where);

// For rules for a network: the people as above through the devices whose approved networks
// hold `address`.
MatchPreview network_rule_preview(std::span<const PersonDevices> people_with_devices,
                                  const proto::Selector& who,
                                  std::span<const proto::Device> devices,
                                  std::span<const mesh::Approval> approved_networks,
                                  const proto::IpAddress& address);

// The entry that stands for a person who owns no device: the person's reference as its owner,
// a person's device with the person's role, nothing else (its id is all zeros, so it never
// equals a real device).
proto::Device person_placeholder_entry(const proto::User& person);

} // namespace quorvel::desktop
