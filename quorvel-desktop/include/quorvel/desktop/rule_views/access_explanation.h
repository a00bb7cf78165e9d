#pragma once
// The card that explains one cell of the effective access view, the row's device on one
// machine: who and where, one sentence for what the rules add up to, and each rule that names
// both of them in words.
//
//     phone on nas
//     Open shells and open the port 22
//     Rule 1: Members can open shells on machines tagged store
//     Rule 2: Members can open the port 22 of nas
//
// The rules are listed even where the pair reaches nothing (a device waiting for approval or
// expired, or a machine in the row), so the card shows why.

#include "quorvel/proto/access_rule.h"
#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/network_messages.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

// "{}" are the row's label and the machine's name.
inline constexpr std::string_view DEVICE_ON_MACHINE = "{} on {}";
// "{}" are the rule's number and its sentence.
inline constexpr std::string_view NUMBERED_RULE = "Rule {}: {}";
inline constexpr std::string_view NO_RULE_FOR_BOTH = "No rule is for both of them.";
inline constexpr float ACCESS_EXPLANATION_WIDTH = 420.0f;
inline constexpr float ACCESS_EXPLANATION_SPACING = 4.0f;

// A row of the view: a group of one person's devices that the rules treat alike, shown under
// `label`, with the group's first device standing for all of them.
struct AccessRow {
  std::string label;
  proto::Device device;
  // The person's name, and e-mail (none for the devices that belong to nobody).
  std::string name;
  std::optional<std::string> email;
  // One of the group's devices is this computer.
  bool is_own = false;
};

struct NumberedRuleText {
  std::uint64_t number = 0;
  std::string text;
  friend bool operator==(const NumberedRuleText&, const NumberedRuleText&) = default;
};

// The sentences of the access rules and then the rules for ports whose who takes in `device`
// and whose where takes in `machine`, one per rule number (a rule for ports replaces an access
// rule of the same number), by number.
std::vector<NumberedRuleText> rules_naming_pair(std::span<const proto::Rule> access,
                                                std::span<const proto::PortRule> ports,
                                                const proto::Device& device,
                                                const proto::Device& machine,
                                                std::span<const proto::User> people);

// Draws the card at the cursor, 420 points wide: the heading in semibold, the sentence of the
// pair's effective access, then the rules as "Rule N: …" in MUTED (or that none names both).
void draw_access_explanation(std::span<const proto::Rule> access,
                             std::span<const proto::PortRule> ports, const AccessRow& who,
                             const proto::Device& machine, std::span<const proto::User> people);

} // namespace quorvel::desktop
