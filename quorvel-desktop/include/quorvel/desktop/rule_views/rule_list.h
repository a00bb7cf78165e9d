#pragma once
// The Access page's list of rules and the rule editor's preview. The list shows every rule as
// one clickable row (its sentence and what it matches now); a click puts a copy of the rule
// into the editor. The preview shows what the rule being written says, what it matches now,
// and for an access rule what it adds to the rules already saved.

#include "quorvel/desktop/kit/text_layout.h"
#include "quorvel/desktop/rule_views/rule_sentences.h"

#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/proto/access_rule.h"
#include "quorvel/proto/network_messages.h"
#include "quorvel/proto/port_ranges.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view NEW_WITH_THIS_RULE = "New with this rule";
inline constexpr std::string_view CHANGES_NOTHING =
    "Changes nothing now: other rules already allow all of this.";
// "{}" are the ports and the host name.
inline constexpr std::string_view HOST_RULE_PORTS = "Ports {} of {}";
// "{}" is the host name.
inline constexpr std::string_view HOST_RULE_NOTE =
    "When you save, the machines with approved networks look {} up, and the rule is for the "
    "addresses it has then. If they change, add the rule again: a name in a rule could let "
    "whoever answers it decide what the rule allows.";

// Space the list leaves beside a sentence.
inline constexpr float RULE_SENTENCE_INSET = 116.0f;
inline constexpr float RULE_PREVIEW_MIN_HEIGHT = 58.0f;

// A rule with the key that identifies it (8 bytes).
template <class Rule> struct KeyedRule {
  std::uint64_t key = 0;
  Rule rule;
  friend bool operator==(const KeyedRule&, const KeyedRule&) = default;
};

struct RuleGroups {
  std::vector<KeyedRule<proto::RuleSpec>> access;
  std::vector<KeyedRule<proto::PortRuleSpec>> ports;
  std::vector<KeyedRule<mesh::SubnetRuleSpec>> networks;
};

// What the sentences and their "Now: " lines are made from.
struct SentenceContext {
  std::vector<proto::User> people;
  std::vector<PersonDevices> people_with_devices;
  std::vector<proto::Device> devices;
  std::vector<mesh::Approval> approved_networks;
};

// The editor's two slots: access rules, and rules for ports and networks.
struct EditorSlots {
  std::optional<KeyedRule<proto::RuleSpec>> access;
  std::optional<KeyedRule<std::variant<proto::PortRuleSpec, mesh::SubnetRuleSpec>>> ports;
};

// A rule for the addresses a host name has when the rule is saved.
struct HostNameRule {
  proto::PortRanges ports;
  std::string host;
};
// A rule whose form is not complete yet: what is missing.
struct IncompleteRule {
  std::string hint;
};
using WrittenRule = std::variant<proto::RuleSpec, proto::PortRuleSpec, mesh::SubnetRuleSpec,
                                 HostNameRule, IncompleteRule>;

// The Access page's reckoning of what the last of `rules` allows that the others do not, as
// the entries to list (cut to a few and "and {} more" already).
using NewGrants = std::function<std::vector<std::string>(std::span<const proto::RuleSpec> rules)>;

// A row: a 1-point BORDER line above it unless it is the first, then the sentence and the
// preview line (MUTED when it matches, else AMBER) inside margins 16 and 10. True when the row
// was clicked in this frame.
bool show_rule_row(bool first, std::uint64_t key, const kit::TextLayout& sentence,
                   const MatchPreview& preview);

// The access rules, then the rules for ports, then for networks, each as a row; a clicked
// row's rule and key go into its editor slot.
void show_rule_rows(const RuleGroups& rules, const SentenceContext& context, EditorSlots& slots);

// The preview of the rule being written; `new_grants` is asked only for an access rule that
// matches something now.
void show_rule_preview(const WrittenRule& rule, const SentenceContext& context,
                       std::span<const proto::RuleSpec> saved_access_rules,
                       const NewGrants& new_grants);

} // namespace quorvel::desktop
