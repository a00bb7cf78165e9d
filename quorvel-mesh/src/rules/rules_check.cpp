/*
 * Judges whether a decoded rules document is consistent in itself, and works out which devices act
 * for admins. check_document runs its checks in a fixed order and returns the first refusal: list
 * sizes, then uniqueness, then references from rules, approvals and invites to devices and people,
 * and at the end that an admin's device remains. The later checks share one Lookup, an index
 * pointing into the document, which must stay unchanged meanwhile. check_port_rule and
 * check_machine_rule put a single rule through the same tests, and admins_devices yields the list
 * that a header's signers must match.
 */
#include "quorvel/mesh/rules/rules_check.h"

#include "quorvel/mesh/rules/https_fronts.h"
#include "quorvel/mesh/rules/rule_text.h"

#include "quorvel/proto/dns_settings.h"
#include "quorvel/proto/run_as_policy.h"

#include "quorvel/base/saturating.h"

#include "rules/id_hash.h"
#include "rules/refusal.h"

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace quorvel::mesh {
namespace {

using proto::MemberRole;
using proto::Place;
using proto::Selector;

using base::saturating_add;

// Lookups into one document for the duration of one check.
class Lookup {
public:
  // emplace keeps the first entry when a name, id or number occurs twice. check_document has ruled
  // doubles out by the time it builds a Lookup; the single-rule checks do not test for them.
  explicit Lookup(const Document& document) {
    for (const Member& member : document.devices) {
      by_name_.emplace(member.name, &member);
      by_id_.emplace(member.id, &member);
    }
    for (const Person& person : document.people) {
      people_.emplace(person.number, &person);
    }
  }

  const Member* member_named(std::string_view name) const {
    const auto found = by_name_.find(name);
    return found == by_name_.end() ? nullptr : found->second;
  }
  const Member* member(const EndpointId& id) const {
    const auto found = by_id_.find(id);
    return found == by_id_.end() ? nullptr : found->second;
  }
  // False for an unknown id as well as for a device of another kind, so callers need one test for
  // both.
  bool is_machine(const EndpointId& id) const {
    const Member* found = member(id);
    return found != nullptr && found->place == Place::Machine;
  }
  const Person* person(std::uint32_t number) const {
    const auto found = people_.find(number);
    return found == people_.end() ? nullptr : found->second;
  }
  // "#" and a person's number in decimal, exactly so.
  bool is_person_text(std::string_view text) const {
    // Refuses a bare "#" and leading zeros, so that a person has one spelling: "#0" and "#12" can
    // pass, "#012" cannot.
    if (text.size() < 2 || text.front() != '#' || (text.size() > 2 && text[1] == '0')) {
      return false;
    }
    std::uint64_t number = 0;
    for (const char c : text.substr(1)) {
      // Testing the size before multiplying keeps `number` under 43 billion however long the text
      // is, so 64 bits do not overflow. "#4294967296" leaves the loop one above the 32-bit maximum
      // and is caught by the test after it.
      if (c < '0' || c > '9' || number > std::numeric_limits<std::uint32_t>::max()) {
        return false;
      }
      number = number * 10 + static_cast<unsigned>(c - '0');
    }
    // The range test must come before the cast, which would otherwise cut 4294967296 down to 0 and
    // look up person 0.
    return number <= std::numeric_limits<std::uint32_t>::max() &&
           person(static_cast<std::uint32_t>(number)) != nullptr;
  }

private:
  // The keys are views of the names stored in the document, and the values point at its members,
  // so neither outlives it.
  std::unordered_map<std::string_view, const Member*> by_name_;
  std::unordered_map<EndpointId, const Member*, detail::IdHash> by_id_;
  std::unordered_map<std::uint32_t, const Person*> people_;
};

// A device must exist under its name, while a tag needs only the right form, whether or not a
// device carries it. Other kinds of selector pass, so a rule that allows fewer kinds has to test
// for that itself.
base::Result<void> check_side(const Lookup& lookup, const Selector& side) {
  if (const auto* device = std::get_if<Selector::Device>(&side.value)) {
    if (lookup.member_named(device->name) == nullptr) {
      return detail::refusal(NO_DEVICE_CALLED, device->name);
    }
  } else if (const auto* tag = std::get_if<Selector::Tag>(&side.value)) {
    if (!is_tag(tag->tag)) {
      return detail::refusal(INVALID_TAG, tag->tag);
    }
  } else if (const auto* user = std::get_if<Selector::User>(&side.value)) {
    // Despite the field's name, the text must be "#" and the number of a person in this document.
    if (!lookup.is_person_text(user->email)) {
      return detail::refusal(RULE_FOR_NOBODY);
    }
  }
  return {};
}

base::Result<void> check_sides(const Lookup& lookup, const Selector& from, const Selector& to) {
  if (auto checked = check_side(lookup, from); !checked) {
    return checked;
  }
  return check_side(lookup, to);
}

// `none` is the refusal text for an empty list, which lets each kind of rule word it differently.
// An empty list is refused, not read as all ports.
base::Result<void> check_ports(const proto::PortRanges& ports, std::string_view none) {
  if (ports.empty()) {
    return detail::refusal(none);
  }
  if (ports.size() > MAX_PORT_RANGES_PER_RULE) {
    return detail::refusal(TOO_MANY_PORT_RANGES);
  }
  return {};
}

base::Result<void> check_port_rule_with(const Lookup& lookup, const proto::PortRuleSpec& spec) {
  if (auto ports = check_ports(spec.ports, PORT_RULE_NEEDS_PORT); !ports) {
    return ports;
  }
  // `from` may be of any kind that check_side accepts, but a target naming a user is refused even
  // if that person exists.
  if (!std::holds_alternative<Selector::Any>(spec.to.value) &&
      !std::holds_alternative<Selector::Device>(spec.to.value) &&
      !std::holds_alternative<Selector::Tag>(spec.to.value)) {
    return detail::refusal(PORT_RULE_TARGETS);
  }
  return check_sides(lookup, spec.from, spec.to);
}

// Works in two passes: both sides must first be of an allowed kind, and only then are named
// devices looked up. A tag is tested for its form, not for whether machines carry it.
base::Result<void> check_machine_rule_with(const Lookup& lookup, const MachineRuleSpec& spec) {
  if (auto ports = check_ports(spec.ports, MACHINE_RULE_NEEDS_PORT); !ports) {
    return ports;
  }
  for (const Selector* side : {&spec.from, &spec.to}) {
    if (!std::holds_alternative<Selector::Device>(side->value) &&
        !std::holds_alternative<Selector::Tag>(side->value)) {
      return detail::refusal(MACHINE_RULE_SIDES, format_rule_principal(*side));
    }
  }
  for (const Selector* side : {&spec.from, &spec.to}) {
    if (auto checked = check_side(lookup, *side); !checked) {
      return checked;
    }
    if (const auto* device = std::get_if<Selector::Device>(&side->value)) {
      // member_named cannot give null here, because check_side has just refused an unknown name;
      // the two must stay in this order.
      if (lookup.member_named(device->name)->place != Place::Machine) {
        return detail::refusal(MACHINE_RULE_NOT_MACHINE, device->name);
      }
    }
  }
  return {};
}

// A list of exactly the limit passes. Related lists share a refusal, so too many people, removed
// entries or spent passes are also reported as TOO_MANY_DEVICES.
base::Result<void> check_sizes(const Document& document) {
  if (document.devices.size() > MAX_DEVICES || document.people.size() > MAX_PEOPLE ||
      document.removed.size() > MAX_REMOVED || document.spent_passes.size() > MAX_SPENT_PASSES) {
    return detail::refusal(TOO_MANY_DEVICES);
  }
  if (document.access.size() > MAX_RULES_OF_A_KIND || document.ports.size() > MAX_RULES_OF_A_KIND ||
      document.machines.size() > MAX_RULES_OF_A_KIND || document.invites.size() > MAX_INVITES) {
    return detail::refusal(TOO_MANY_RULES);
  }
  if (document.subnets.rules.size() > MAX_SUBNET_RULES ||
      document.subnets.approved.size() > MAX_SUBNET_APPROVALS) {
    return detail::refusal(TOO_MANY_SUBNET_RULES);
  }
  if (document.exits.rules.size() > MAX_EXIT_RULES ||
      document.exits.approved.size() > MAX_EXIT_APPROVALS) {
    return detail::refusal(TOO_MANY_EXIT_RULES);
  }
  return {};
}

base::Result<void> check_https(const Document& document) {
  const auto& authorities = document.https.authorities;
  if (authorities.size() > MAX_AUTHORITIES) {
    return detail::refusal(TOO_MANY_AUTHORITIES);
  }
  for (const proto::Authority& authority : authorities) {
    if (authority.cert.empty() || authority.cert.size() > MAX_AUTHORITY_CERT_BYTES) {
      return detail::refusal(AUTHORITY_CERT_SIZE);
    }
  }
  // One device may have one authority: a second with the same `by` is refused even if its
  // certificate differs.
  std::unordered_set<EndpointId, detail::IdHash> owners;
  for (const proto::Authority& authority : authorities) {
    if (!owners.insert(authority.by).second) {
      return detail::refusal(TWO_AUTHORITIES);
    }
  }
  if (auto fronts = check_https_fronts(document.fronts); !fronts) {
    return detail::refusal("{}", fronts.error().message());
  }
  if (document.https.on && !document.https.known) {
    return detail::refusal(HTTPS_NOT_WRITTEN);
  }
  return {};
}

// Ids, names and host numbers must each be unique on their own. Devices without a host number do
// not collide with one another.
base::Result<void> check_devices_are_distinct(const Document& document) {
  std::unordered_set<EndpointId, detail::IdHash> ids;
  std::unordered_set<std::string_view> names;
  std::unordered_set<std::uint16_t> hosts;
  for (const Member& member : document.devices) {
    if (!ids.insert(member.id).second || !names.insert(member.name).second ||
        (member.host && !hosts.insert(*member.host).second)) {
      return detail::refusal(DEVICES_COLLIDE);
    }
  }
  return {};
}

// Every number of the document's one number space, and the person numbers.
base::Result<void> check_numbers(const Document& document) {
  // Rules and approvals of the different kinds share this set, so an access rule 4 and an exit
  // approval 4 collide.
  std::unordered_set<std::uint64_t> numbers;
  std::uint64_t largest = 0;
  bool twice = false;
  const auto take = [&](std::uint64_t number) {
    // Once a double is found, further inserts are skipped; that changes nothing, since the refusal
    // is already settled.
    twice = twice || !numbers.insert(number).second;
    largest = std::max(largest, number);
  };
  // People have a set of their own, so person 4 and rule 4 may stand side by side, but both raise
  // `largest`.
  std::unordered_set<std::uint32_t> people;
  for (const Person& person : document.people) {
    twice = twice || !people.insert(person.number).second;
    largest = std::max<std::uint64_t>(largest, person.number);
  }
  for (const auto& rule : document.access) {
    take(rule.id);
  }
  for (const auto& rule : document.ports) {
    take(rule.id);
  }
  for (const auto& rule : document.machines) {
    take(rule.id);
  }
  for (const auto& rule : document.subnets.rules) {
    take(rule.id);
  }
  for (const auto& approval : document.subnets.approved) {
    take(approval.id);
  }
  for (const auto& rule : document.exits.rules) {
    take(rule.id);
  }
  for (const auto& approval : document.exits.approved) {
    take(approval.id);
  }
  // The remaining doubles are not about numbers, though they end in the same refusal: one approval
  // per machine and subnet, one exit approval per machine, distinct keys and distinct gates among
  // invites, and one removal entry per device.
  std::set<std::pair<EndpointId, proto::Subnet>> subnets;
  for (const auto& approval : document.subnets.approved) {
    twice = twice || !subnets.emplace(approval.machine, approval.subnet).second;
  }
  std::unordered_set<EndpointId, detail::IdHash> exits;
  for (const auto& approval : document.exits.approved) {
    twice = twice || !exits.insert(approval.machine).second;
  }
  std::unordered_set<Bytes32, detail::IdHash> keys;
  std::unordered_set<Bytes32, detail::IdHash> gates;
  for (const Invite& invite : document.invites) {
    twice = twice || !keys.insert(invite.key).second || !gates.insert(invite.gate).second;
  }
  std::unordered_set<EndpointId, detail::IdHash> removed;
  for (const Removed& entry : document.removed) {
    twice = twice || !removed.insert(entry.id).second;
  }
  if (twice) {
    return detail::refusal(NUMBER_TWICE);
  }
  const bool any = !numbers.empty() || !people.empty();
  // `next` must lie above the numbers in use, so that handing it out cannot clash. With rules 3
  // and 7 and person 9, a `next` of 10 passes and 9 does not. `any` lets a document without
  // numbers pass with whatever `next` it has, 0 included.
  if (any && largest >= document.next) {
    return detail::refusal(NUMBER_TOO_EARLY);
  }
  return {};
}

base::Result<void> check_members(const Document& document, const Lookup& lookup) {
  for (const Member& member : document.devices) {
    if (!is_device_name(member.name)) {
      return detail::refusal(NOT_A_DEVICE_NAME, member.name);
    }
    // A device without an owner is fine, but an owner that is named must be in the people list.
    if (member.owner && lookup.person(*member.owner) == nullptr) {
      return detail::refusal(OWNER_NOT_HERE, member.name);
    }
    // A machine can have neither an owner nor the admin role; admins_devices leaves machines out
    // as well.
    if (member.place == Place::Machine && (member.owner || member.role != MemberRole::Member)) {
      return detail::refusal(MACHINE_BELONGS_TO_NOBODY, member.name);
    }
    // 0 is refused like a number above the maximum; having no host number is allowed.
    if (member.host && (*member.host < 1 || *member.host > MAX_HOST_NUMBER)) {
      return detail::refusal(NO_POSSIBLE_HOST, member.name);
    }
    if (member.tags.size() > MAX_TAGS_PER_DEVICE) {
      return detail::refusal(TOO_MANY_TAGS);
    }
    for (const std::string& tag : member.tags) {
      if (!is_tag(tag)) {
        return detail::refusal(INVALID_TAG, tag);
      }
    }
  }
  return {};
}

// Goes through the lists in a fixed order and stops at the first failure. Rules may point at
// devices, tags or people, but approvals and fronts must name a machine that is present, so
// removing a machine means removing those entries too.
base::Result<void> check_rules(const Document& document, const Lookup& lookup) {
  for (const proto::Rule& rule : document.access) {
    if (auto own = check_access_rule_sides(rule.spec); !own) {
      return own;
    }
    if (auto sides = check_sides(lookup, rule.spec.from, rule.spec.to); !sides) {
      return sides;
    }
  }
  for (const proto::PortRule& rule : document.ports) {
    if (auto checked = check_port_rule_with(lookup, rule.spec); !checked) {
      return checked;
    }
  }
  for (const MachineRule& rule : document.machines) {
    if (auto checked = check_machine_rule_with(lookup, rule.spec); !checked) {
      return checked;
    }
  }
  for (const SubnetRule& rule : document.subnets.rules) {
    if (auto ports = check_ports(rule.spec.ports, SUBNET_RULE_NEEDS_PORT); !ports) {
      return ports;
    }
    if (auto side = check_side(lookup, rule.spec.from); !side) {
      return side;
    }
  }
  for (const Approval& approval : document.subnets.approved) {
    if (!lookup.is_machine(approval.machine)) {
      return detail::refusal(SUBNET_MACHINE_NOT_HERE);
    }
  }
  // Policy bytes that do not read belong to a later program and never fail the document.
  if (auto policy = proto::decode_run_as_policy(document.run_as)) {
    for (const proto::RunAsUse& use : policy->uses) {
      // Only uses scoped to one machine can point at something missing here; other scopes are
      // passed over.
      const auto* machine = std::get_if<proto::RunAsScope::Machine>(&use.scope.value);
      if (machine != nullptr && !lookup.is_machine(machine->id)) {
        return detail::refusal(RUN_AS_MACHINE_NOT_HERE);
      }
    }
  }
  for (const ExitRule& rule : document.exits.rules) {
    if (auto sides = check_sides(lookup, rule.spec.from, rule.spec.via); !sides) {
      return sides;
    }
  }
  for (const ExitApproval& approval : document.exits.approved) {
    if (!lookup.is_machine(approval.machine)) {
      return detail::refusal(EXIT_NOT_HERE);
    }
  }
  for (const MachineFront& front : document.fronts) {
    if (!lookup.is_machine(front.machine)) {
      return detail::refusal(FRONT_MACHINE_NOT_HERE);
    }
  }
  return {};
}

base::Result<void> check_invites(const Document& document, const Lookup& lookup) {
  for (const Invite& invite : document.invites) {
    const Person* owner = nullptr;
    if (invite.owner) {
      owner = lookup.person(*invite.owner);
      // An invite tied to a person needs that person in the document and must be for a client
      // device.
      if (owner == nullptr || invite.kind != proto::DeviceKind::Client) {
        return detail::refusal(INVITE_FOR_NOBODY);
      }
    }
    // Follows the role and owner terms of is_admins_device: without an owner the role alone
    // decides, otherwise the owner must be an admin too. An admin-role invite for an ordinary
    // person makes no admin's device, so the terms below do not bind it.
    const bool makes_admin =
        invite.role == MemberRole::Admin && (owner == nullptr || owner->role == MemberRole::Admin);
    // Such an invite works once and must end within the lifetime. Were the limit 1,000, an invite
    // made at 5,000 could end at 6,000 but not at 6,001. One without an end is refused.
    if (makes_admin &&
        (invite.reusable || !invite.until_ms ||
         *invite.until_ms > saturating_add(invite.made_ms, ADMIN_INVITE_LIFETIME_MS))) {
      return detail::refusal(ADMIN_INVITE_TERMS);
    }
  }
  return {};
}

base::Result<void> check_admins(const Document& document, const Lookup& lookup) {
  const std::vector<EndpointId> admins = admins_devices(document);
  if (document.pq) {
    const auto& keys = document.pq->keys;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // Strictly ascending devices rule out doubles and are what the binary search below relies
      // on. A key must belong to a device in the document, though not necessarily to an admin's.
      if ((i > 0 && !(keys[i - 1].device < keys[i].device)) ||
          lookup.member(keys[i].device) == nullptr) {
        return detail::refusal(PQ_KEY_NOT_HERE);
      }
    }
    const bool admin_keeps_key = std::any_of(admins.begin(), admins.end(), [&](const auto& id) {
      // The comparison reads the device alone, so the digest of the sought entry can stay empty.
      return std::binary_search(
          keys.begin(), keys.end(), proto::KeyDigest{id, {}},
          [](const proto::KeyDigest& a, const proto::KeyDigest& b) { return a.device < b.device; });
    });
    // any_of is false for an empty list, so a post-quantum document without admins is refused here
    // and does not reach the general test below.
    if (!admin_keeps_key) {
      return detail::refusal(PQ_ADMIN_MUST_STAY);
    }
  }
  if (admins.empty()) {
    return detail::refusal(ADMIN_MUST_STAY);
  }
  if (admins.size() > MAX_ADMINS_DEVICES) {
    return detail::refusal(TOO_MANY_ADMINS);
  }
  return {};
}

} // namespace

// Applies the same rule as admins_devices to one member, scanning the people instead of building a
// map. A change to the rule has to be made in both.
bool is_admins_device(const Document& document, const Member& member) {
  if (member.place != Place::App || member.role != MemberRole::Admin) {
    return false;
  }
  if (!member.owner) {
    return true;
  }
  const auto owner =
      std::find_if(document.people.begin(), document.people.end(),
                   [&](const Person& person) { return person.number == *member.owner; });
  return owner != document.people.end() && owner->role == MemberRole::Admin;
}

// Both the device and its owner, if it has one, must have the admin role. The map of roles spares
// a search through the people for every device.
std::vector<EndpointId> admins_devices(const Document& document) {
  std::unordered_map<std::uint32_t, MemberRole> roles;
  for (const Person& person : document.people) {
    roles.emplace(person.number, person.role);
  }
  std::vector<EndpointId> admins;
  for (const Member& member : document.devices) {
    if (member.place != Place::App || member.role != MemberRole::Admin) {
      continue;
    }
    if (member.owner) {
      const auto owner = roles.find(*member.owner);
      // An owner missing from the people list counts as not being an admin.
      if (owner == roles.end() || owner->second != MemberRole::Admin) {
        continue;
      }
    }
    admins.push_back(member.id);
  }
  // The order is part of the result: verify_rules_document compares it with the header's signers,
  // and document_pq_signers hands it on for comparison with the seal's list. Ids 9, 2, 9 come out
  // as 2, 9.
  std::sort(admins.begin(), admins.end());
  admins.erase(std::unique(admins.begin(), admins.end()), admins.end());
  return admins;
}

// The temporary Lookup lives until the call returns. Building it walks all devices and people, so
// a loop over many rules should share one, as check_rules does.
base::Result<void> check_port_rule(const Document& document, const proto::PortRuleSpec& spec) {
  return check_port_rule_with(Lookup(document), spec);
}

base::Result<void> check_machine_rule(const Document& document, const MachineRuleSpec& spec) {
  return check_machine_rule_with(Lookup(document), spec);
}

base::Result<void> check_document(const Document& document) {
  // The limits look at list lengths only, before any set is built.
  if (auto sizes = check_sizes(document); !sizes) {
    return sizes;
  }
  if (auto https = check_https(document); !https) {
    return https;
  }
  if (document.name.empty() || document.name.size() > MAX_NETWORK_NAME_BYTES) {
    return detail::refusal(NETWORK_NEEDS_NAME);
  }
  if (auto distinct = check_devices_are_distinct(document); !distinct) {
    return distinct;
  }
  if (auto numbers = check_numbers(document); !numbers) {
    return numbers;
  }
  // Built only after the uniqueness checks, so that a name or id leads to one device and not to
  // the first of several.
  const Lookup lookup(document);
  if (auto members = check_members(document, lookup); !members) {
    return members;
  }
  if (auto rules = check_rules(document, lookup); !rules) {
    return rules;
  }
  if (auto invites = check_invites(document, lookup); !invites) {
    return invites;
  }
  if (!network_ranges_if_valid(document.ranges)) {
    return detail::refusal(NO_POSSIBLE_ADDRESSES);
  }
  auto dns = proto::validate_dns_settings(document.dns);
  if (!dns) {
    return detail::refusal("{}", dns.error());
  }
  // Validation returns settings of its own, and the stored ones must equal them. A document whose
  // settings would come out changed is refused rather than quietly corrected, so its bytes still
  // match the digest in the header.
  if (!(*dns == document.dns)) {
    return detail::refusal(DNS_NOT_PROPER);
  }
  return check_admins(document, lookup);
}

} // namespace quorvel::mesh
