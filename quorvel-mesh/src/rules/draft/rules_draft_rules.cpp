/*
 * Edits a draft of a network's document in memory and gives back parts of it in readable form.
 * Adding a rule runs its checks, resolves the principals it names against the directory, takes the
 * next number from the document and appends the rule. That number is then the handle by which
 * rules and approvals are removed, and approvals moved to the front. Removals and the shown copies
 * go the other way, turning a stored user number back into an email. Run-as, DNS and tag edits
 * change their own part of the same document, and failures come back as typed refusals in the
 * result.
 */
#include "quorvel/mesh/rules/draft/rules_draft_rules.h"

#include "quorvel/mesh/rules/dns_revision.h"
#include "quorvel/mesh/rules/draft/dns_draft_check.h"
#include "quorvel/mesh/rules/rule_sides.h"
#include "quorvel/mesh/rules/rule_text.h"
#include "quorvel/mesh/rules/rules_check.h"

#include "quorvel/proto/address.h"
#include "quorvel/proto/dns_label.h"
#include "quorvel/proto/network_text.h"

#include "quorvel/base/hex.h"

#include "rules/refusal.h"

#include <algorithm>

namespace quorvel::mesh {
namespace {

using detail::typed_refusal;
using proto::Selector;

// Returns a pointer into `document.devices`, so it holds only until that vector changes. Null
// means that no member has the name; the first match wins.
const Member* member_named(const Document& document, std::string_view name) {
  const auto found = std::find_if(document.devices.begin(), document.devices.end(),
                                  [&](const Member& member) { return member.name == name; });
  return found == document.devices.end() ? nullptr : &*found;
}

// Both the id and the place must match: a member with this id that is not a machine gives false,
// just as an unknown id does.
bool is_machine_of(const Document& document, const EndpointId& id) {
  return std::any_of(document.devices.begin(), document.devices.end(), [&](const Member& m) {
    return m.id == id && m.place == proto::Place::Machine;
  });
}

// The name of `side` when it names a machine of the network.
std::optional<std::string> machine_named_by(const Document& document, const Selector& side) {
  const auto* device = std::get_if<Selector::Device>(&side.value);
  if (device == nullptr) {
    return std::nullopt;
  }
  // An unknown name gives nullopt, the same as a client's name does. Callers therefore can't read
  // nullopt as "the device exists"; `check_rule_device_names` gives the refusal for unknown names.
  const Member* member = member_named(document, device->name);
  if (member == nullptr || member->place != proto::Place::Machine) {
    return std::nullopt;
  }
  return device->name;
}

// Every device side among `sides` must name a member.
base::Result<void> check_rule_device_names(const Document& document,
                                           std::initializer_list<const Selector*> sides) {
  // The sides come as pointers because an initializer list can't hold references. The first
  // unknown name ends the loop and is the one put in the refusal; sides that aren't devices pass
  // untouched.
  for (const Selector* side : sides) {
    const auto* device = std::get_if<Selector::Device>(&side->value);
    if (device != nullptr && member_named(document, device->name) == nullptr) {
      return typed_refusal(DEVICE_NAMED_NOT_FOUND, device->name);
    }
  }
  return {};
}

// The known-names check, then both sides in their signed form.
template <class Spec>
base::Result<void> resolve_sides(const RulesDraft& draft, Spec& spec, Selector Spec::* from,
                                 Selector Spec::* to) {
  // Names are checked for both sides before either is resolved, so an unknown device on the `to`
  // side is reported ahead of a failure to resolve `from`.
  if (auto known = check_rule_device_names(draft.document, {&(spec.*from), &(spec.*to)}); !known) {
    return known;
  }
  // Each side is overwritten in place, so a failure on `to` leaves `from` already resolved.
  // Callers pass a copy of the request for this reason and drop it on refusal.
  for (Selector Spec::* side : {from, to}) {
    auto resolved = resolve_principal(draft.directory, spec.*side);
    if (!resolved) {
      return std::move(resolved.error());
    }
    spec.*side = std::move(*resolved);
  }
  return {};
}

// Turns a stored user written as '#' and a number back into the email of the directory entry with
// that number: "#12" becomes the email of entry 12. The side comes back unchanged if it isn't a
// user, doesn't start with '#', or has a number that no entry holds, so a person gone from the
// directory still shows as "#12".
Selector shown_side(const Directory& directory, const Selector& side) {
  const auto* user = std::get_if<Selector::User>(&side.value);
  if (user == nullptr || !user->email.starts_with('#')) {
    return side;
  }
  const std::string_view number = std::string_view(user->email).substr(1);
  for (const Entry& entry : directory.people) {
    // The comparison is on text, so only the plain decimal form matches: "#012" would not find
    // entry 12.
    if (std::to_string(entry.number) == number) {
      return {Selector::User{entry.email}};
    }
  }
  return side;
}

// Serves rule types of different shapes. The `requires` tests drop a branch at compile time when
// the spec has no such member: a subnet rule's `to` is a subnet and not a selector, and an exit
// rule has `via` in place of `to`. Every rule type passed here must have a `from` selector.
template <class RuleT> RuleT shown_rule(const Directory& directory, RuleT rule) {
  if constexpr (requires { rule.spec.to.value; }) {
    rule.spec.to = shown_side(directory, rule.spec.to);
  }
  if constexpr (requires { rule.spec.via; }) {
    rule.spec.via = shown_side(directory, rule.spec.via);
  }
  rule.spec.from = shown_side(directory, rule.spec.from);
  return rule;
}

// Removes the rule with this number from one list and returns it in shown form, or refuses with
// the number if the list doesn't hold it.
template <class RuleT>
base::Result<RuleT> remove_numbered(const RulesDraft& draft, std::vector<RuleT>& rules,
                                    std::uint64_t number) {
  const auto found =
      std::find_if(rules.begin(), rules.end(), [&](const RuleT& r) { return r.id == number; });
  if (found == rules.end()) {
    return typed_refusal(RULE_NOT_FOUND, number);
  }
  // The copy must be made before the erase, which invalidates `found` and destroys the rule it
  // points to.
  RuleT removed = shown_rule(draft.directory, *found);
  std::erase_if(rules, [&](const RuleT& r) { return r.id == number; });
  return removed;
}

// A subnet that a machine may make reachable: nothing reserved, and nothing that holds or lies
// inside the network's own ranges.
base::Result<void> check_offered_subnet(const Document& document, const proto::Subnet& subnet) {
  if (auto reserved = proto::explain_reserved_network(subnet); !reserved) {
    return std::move(reserved.error());
  }
  const bool overlaps = proto::overlaps_own_ranges(subnet, document.ranges.v4, document.ranges.v6);
  if (overlaps) {
    return typed_refusal(OWN_ADDRESSES_IN_SUBNET, proto::to_string(subnet));
  }
  return {};
}

// Where the approval numbered `number` is, or the refusal `missing` with the number.
template <class ApprovalT>
base::Result<typename std::vector<ApprovalT>::iterator>
find_approval(std::vector<ApprovalT>& approved, std::uint64_t number, std::string_view missing) {
  const auto found = std::find_if(approved.begin(), approved.end(),
                                  [&](const ApprovalT& a) { return a.id == number; });
  if (found == approved.end()) {
    return typed_refusal(missing, number);
  }
  return found;
}

// Shared by subnet and exit approvals; `missing` picks the refusal for a number that isn't in the
// list.
template <class ApprovalT>
base::Result<ApprovalT> remove_approval(std::vector<ApprovalT>& approved, std::uint64_t number,
                                        std::string_view missing) {
  auto found = find_approval(approved, number, missing);
  if (!found) {
    return std::move(found.error());
  }
  // The first star opens the result and the second follows the iterator inside it. The approval is
  // copied out first because the erase invalidates that iterator.
  ApprovalT removed = **found;
  approved.erase(*found);
  return removed;
}

// Falls back to the id's own text when no member has the id, so a text about a machine no longer
// in the network can still be built.
std::string machine_name_of(const Document& document, const EndpointId& id) {
  const auto found = std::find_if(document.devices.begin(), document.devices.end(),
                                  [&](const Member& member) { return member.id == id; });
  return found == document.devices.end() ? id.to_string() : found->name;
}

} // namespace

// Adds an access rule and returns it as stored, with resolved sides. A `from` that names a machine
// is refused.
base::Result<proto::Rule> add_rule_to_draft(RulesDraft& draft, const proto::RuleSpec& spec) {
  if (auto sides = check_access_rule_sides(spec); !sides) {
    return std::move(sides.error());
  }
  // A name that no member has passes this test and is refused by `resolve_sides` below.
  if (auto machine = machine_named_by(draft.document, spec.from)) {
    return typed_refusal(NAMED_MACHINE_GETS_PORTS_ONLY, *machine);
  }
  proto::RuleSpec resolved = spec;
  if (auto sides = resolve_sides(draft, resolved, &proto::RuleSpec::from, &proto::RuleSpec::to);
      !sides) {
    return std::move(sides.error());
  }
  // The number is taken after the last check, so a refused request doesn't use one up.
  proto::Rule rule{take_next_number(draft.document), std::move(resolved)};
  draft.document.access.push_back(rule);
  return rule;
}

// Adds a port rule in the same order as an access rule: shape, `from` not a machine, names and
// sides, then number.
base::Result<proto::PortRule> add_port_rule_to_draft(RulesDraft& draft,
                                                     const proto::PortRuleSpec& spec) {
  // Only the ports and the kind of the machines' side here: the sides are still as people wrote
  // them, and their names are checked next with the draft's texts.
  const bool to_may_be_machines = std::holds_alternative<Selector::Any>(spec.to.value) ||
                                  std::holds_alternative<Selector::Device>(spec.to.value) ||
                                  std::holds_alternative<Selector::Tag>(spec.to.value);
  // `from` is always replaced by Any, and `to` is too when it is Any, a device or a tag. A rule to
  // device "web" is thus checked as Any to Any with its real ports. Another kind of `to` is passed
  // on as it is, so that `check_port_rule` can judge it.
  const proto::PortRuleSpec shape{
      {Selector::Any{}}, to_may_be_machines ? Selector{Selector::Any{}} : spec.to, spec.ports};
  if (auto checked = check_port_rule(draft.document, shape); !checked) {
    return std::move(checked.error());
  }
  if (auto machine = machine_named_by(draft.document, spec.from)) {
    return typed_refusal(PORT_RULES_FOR_CLIENTS, *machine);
  }
  proto::PortRuleSpec resolved = spec;
  if (auto sides =
          resolve_sides(draft, resolved, &proto::PortRuleSpec::from, &proto::PortRuleSpec::to);
      !sides) {
    return std::move(sides.error());
  }
  proto::PortRule rule{take_next_number(draft.document), std::move(resolved)};
  draft.document.ports.push_back(rule);
  return rule;
}

// Each removal looks in its own list only: the number of a port rule is not found here, although
// all the lists draw their numbers from the same document.
base::Result<proto::Rule> remove_rule_from_draft(RulesDraft& draft, std::uint64_t number) {
  return remove_numbered(draft, draft.document.access, number);
}

base::Result<proto::PortRule> remove_port_rule_from_draft(RulesDraft& draft, std::uint64_t number) {
  return remove_numbered(draft, draft.document.ports, number);
}

base::Result<MachineRule> remove_machine_rule_from_draft(RulesDraft& draft, std::uint64_t number) {
  return remove_numbered(draft, draft.document.machines, number);
}

base::Result<SubnetRule> remove_subnet_rule_in_draft(RulesDraft& draft, std::uint64_t number) {
  return remove_numbered(draft, draft.document.subnets.rules, number);
}

base::Result<ExitRule> remove_exit_in_draft(RulesDraft& draft, std::uint64_t number) {
  return remove_numbered(draft, draft.document.exits.rules, number);
}

// Approves a subnet for a machine of the network. Approving the same pair again returns the
// existing approval with its old number, while the same subnet may be approved for several
// machines, each with its own entry.
base::Result<Approval> approve_machine_subnet_in_draft(RulesDraft& draft, const EndpointId& machine,
                                                       const proto::Subnet& subnet) {
  Document& document = draft.document;
  if (auto offered = check_offered_subnet(document, subnet); !offered) {
    return std::move(offered.error());
  }
  if (!is_machine_of(document, machine)) {
    return typed_refusal(SUBNET_NEEDS_MEMBER_MACHINE);
  }
  auto& approved = document.subnets.approved;
  const auto same = std::find_if(approved.begin(), approved.end(), [&](const Approval& a) {
    return a.machine == machine && a.subnet == subnet;
  });
  // This comes before the limit, so repeating an approval succeeds even when the list is full.
  if (same != approved.end()) {
    return *same;
  }
  if (approved.size() >= MAX_SUBNET_APPROVALS) {
    return typed_refusal(AT_MOST_500_SUBNETS);
  }
  approved.push_back({take_next_number(document), machine, subnet});
  return approved.back();
}

// Adds a rule from a principal to a subnet. The subnet passes the same test as an approved one,
// but no approval for it has to exist yet.
base::Result<SubnetRule> add_subnet_rule_to_draft(RulesDraft& draft, const SubnetRuleSpec& spec) {
  if (spec.ports.empty()) {
    return typed_refusal(SUBNET_RULE_NEEDS_PORT);
  }
  if (spec.ports.size() > MAX_PORT_RANGES_PER_RULE) {
    return typed_refusal(TOO_MANY_PORT_RANGES);
  }
  if (auto offered = check_offered_subnet(draft.document, spec.to); !offered) {
    return std::move(offered.error());
  }
  // Only `from` is a selector here, so names are checked and resolved for that side alone; `to` is
  // stored as given.
  if (auto known = check_rule_device_names(draft.document, {&spec.from}); !known) {
    return std::move(known.error());
  }
  auto from = resolve_principal(draft.directory, spec.from);
  if (!from) {
    return std::move(from.error());
  }
  SubnetRule rule{take_next_number(draft.document), {std::move(*from), spec.to, spec.ports}};
  draft.document.subnets.rules.push_back(rule);
  return rule;
}

base::Result<Approval> remove_approved_subnet_by_number(RulesDraft& draft, std::uint64_t number) {
  return remove_approval(draft.document.subnets.approved, number, NO_APPROVED_SUBNET);
}

// Moves an approval ahead of the others for the same subnet and returns it. Approvals keep their
// numbers; only their place in the list changes.
base::Result<Approval> move_subnet_approval_first(RulesDraft& draft, std::uint64_t number) {
  auto& approved = draft.document.subnets.approved;
  auto found = find_approval(approved, number, NO_APPROVED_SUBNET);
  if (!found) {
    return std::move(found.error());
  }
  const auto at = *found;
  // The search stops at `at`, so if no earlier approval has this subnet it returns `at` itself and
  // the rotation does nothing.
  const auto first =
      std::find_if(approved.begin(), at, [&](const Approval& a) { return a.subnet == at->subnet; });
  // Shifts the entries between by one and keeps their order. With 1 for subnet A, 2 for B and 3
  // for A, moving 3 gives 3, 1, 2. Afterwards `first` points at the moved approval.
  std::rotate(first, at, at + 1);
  return *first;
}

// Works on a copy, so the draft keeps its signed form. Approvals are copied as they are, since
// they name machines and not people.
Subnets shown_subnets_of_draft(const RulesDraft& draft) {
  Subnets shown = draft.document.subnets;
  for (SubnetRule& rule : shown.rules) {
    rule = shown_rule(draft.directory, std::move(rule));
  }
  return shown;
}

std::vector<proto::PortRule> shown_port_rules_of_draft(const RulesDraft& draft) {
  std::vector<proto::PortRule> shown = draft.document.ports;
  for (proto::PortRule& rule : shown) {
    rule = shown_rule(draft.directory, std::move(rule));
  }
  return shown;
}

// Approves a machine as an exit, at most once per machine: a repeat returns the existing approval,
// even at the limit, and takes no new number.
base::Result<ExitApproval> approve_exit_in_draft(RulesDraft& draft, const EndpointId& machine) {
  Document& document = draft.document;
  if (!is_machine_of(document, machine)) {
    return typed_refusal(EXIT_NEEDS_MEMBER_MACHINE);
  }
  auto& approved = document.exits.approved;
  const auto same = std::find_if(approved.begin(), approved.end(),
                                 [&](const ExitApproval& a) { return a.machine == machine; });
  if (same != approved.end()) {
    return *same;
  }
  if (approved.size() >= MAX_EXIT_APPROVALS) {
    return typed_refusal(AT_MOST_100_EXITS);
  }
  approved.push_back({take_next_number(document), machine});
  return approved.back();
}

// Adds a rule that lets `from` go out through `via`. Only `from` is resolved against the
// directory; `via` is stored as written.
base::Result<ExitRule> add_exit_rule_to_draft(RulesDraft& draft, const ExitRuleSpec& spec) {
  if (auto known = check_rule_device_names(draft.document, {&spec.from, &spec.via}); !known) {
    return std::move(known.error());
  }
  if (const auto* via = std::get_if<Selector::Device>(&spec.via.value)) {
    // The lookup can't give null here, because the check above has already refused a `via` device
    // that no member is named after.
    if (member_named(draft.document, via->name)->place != proto::Place::Machine) {
      return typed_refusal(ONLY_MACHINES_ARE_EXITS, via->name);
    }
  }
  auto from = resolve_principal(draft.directory, spec.from);
  if (!from) {
    return std::move(from.error());
  }
  ExitRule rule{take_next_number(draft.document), {std::move(*from), spec.via}};
  draft.document.exits.rules.push_back(rule);
  return rule;
}

base::Result<ExitApproval> remove_approved_exit_by_number(RulesDraft& draft, std::uint64_t number) {
  return remove_approval(draft.document.exits.approved, number, NO_APPROVED_EXIT);
}

base::Result<ExitApproval> move_exit_approval_first(RulesDraft& draft, std::uint64_t number) {
  auto& approved = draft.document.exits.approved;
  auto found = find_approval(approved, number, NO_APPROVED_EXIT);
  if (!found) {
    return std::move(found.error());
  }
  // Exits have no subnet to group by, so the approval goes to the very front: 4, 7, 9 becomes 9,
  // 4, 7 when 9 is moved.
  std::rotate(approved.begin(), *found, *found + 1);
  return approved.front();
}

Exits shown_exits_of_draft(const RulesDraft& draft) {
  Exits shown = draft.document.exits;
  for (ExitRule& rule : shown.rules) {
    rule = shown_rule(draft.directory, std::move(rule));
  }
  return shown;
}

// Decodes the stored run-as policy, applies one edit, encodes the result and returns the text that
// describes the change. The document's bytes are replaced only once the encoding has succeeded, so
// any refusal leaves the old policy in place.
base::Result<std::string> set_run_as_in_draft(RulesDraft& draft, const proto::RunAsEdit& edit) {
  Document& document = draft.document;
  // Membership is checked only for a Use edit scoped to one machine; other edits go straight to
  // `apply_run_as_edit`.
  if (const auto* use = std::get_if<proto::RunAsEdit::Use>(&edit.value)) {
    const auto* machine = std::get_if<proto::RunAsScope::Machine>(&use->scope.value);
    if (machine != nullptr && !is_machine_of(document, machine->id)) {
      return typed_refusal(proto::NO_MACHINE_OF_NETWORK);
    }
  }
  auto policy = proto::decode_run_as_policy(document.run_as);
  if (!policy) {
    return std::move(policy.error());
  }
  auto changed = proto::apply_run_as_edit(
      *policy, edit, [&](const EndpointId& id) { return machine_name_of(document, id); });
  if (!changed) {
    return std::move(changed.error());
  }
  auto bytes = proto::encode_run_as_policy(changed->policy);
  if (!bytes) {
    return std::move(bytes.error());
  }
  document.run_as = std::move(*bytes);
  return std::move(changed->text);
}

// Validates the settings, checks their names and targets against the document, stores them and
// returns the state hashed from what was stored. The checks use the normalised settings, and the
// target check also needs the current ones, so it must run before they are overwritten.
base::Result<proto::DnsState> set_dns_settings_in_draft(RulesDraft& draft,
                                                        const proto::DnsSettings& settings) {
  auto normal = proto::validate_dns_settings(settings);
  if (!normal) {
    return std::move(normal.error());
  }
  Document& document = draft.document;
  if (auto names = check_dns_names_for_draft(*normal, document.ranges,
                                             proto::dns_label_of_name(document.name));
      !names) {
    return std::move(names.error());
  }
  if (auto targets = check_dns_name_target(*normal, document.dns, document.devices); !targets) {
    return std::move(targets.error());
  }
  // As the signed document will read them back, so that the revision is the one every device
  // computes and settings set again are no change.
  document.dns = dns_settings_as_signed(std::move(*normal), !document.dns.older);
  return hash_dns_settings(document.dns);
}

// Removes and adds tags on one device, found by name or id, and returns its entry. Every tag in
// both lists is validated before the device is looked up. Removing a tag the device doesn't have
// changes nothing.
base::Result<proto::Device> set_tags_in_draft(RulesDraft& draft, std::string_view device,
                                              std::span<const std::string> add,
                                              std::span<const std::string> remove) {
  for (std::span<const std::string> tags : {add, remove}) {
    for (const std::string& tag : tags) {
      if (!is_tag(tag)) {
        return typed_refusal(INVALID_TAG, tag);
      }
    }
  }
  auto index = find_member_by_name_or_id(draft.document.devices, device);
  if (!index) {
    return std::move(index.error());
  }
  Member& member = draft.document.devices[*index];
  // Removal runs before the insert, so a tag given in both lists ends up on the device.
  std::erase_if(member.tags, [&](const std::string& tag) {
    return std::find(remove.begin(), remove.end(), tag) != remove.end();
  });
  member.tags.insert(member.tags.end(), add.begin(), add.end());
  // `std::unique` drops only neighbouring duplicates, so the sort must come first. Tags b, a with
  // a, c added and b removed become a, a, c and then a, c.
  std::sort(member.tags.begin(), member.tags.end());
  member.tags.erase(std::unique(member.tags.begin(), member.tags.end()), member.tags.end());
  // Counted after merging, so duplicates don't count and a removal makes room for an addition in
  // the same call.
  if (member.tags.size() > MAX_TAGS_PER_DEVICE) {
    return typed_refusal(TOO_MANY_TAGS);
  }
  return device_entry_with_owner(draft, member);
}

} // namespace quorvel::mesh
