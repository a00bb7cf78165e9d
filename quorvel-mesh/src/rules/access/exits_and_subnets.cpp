/*
 * Answers who may use a machine as an exit or reach subnets behind it, and what a given device can
 * reach in that way. Two things must come together: an approval naming the machine and a rule
 * whose `from` matches the client. list_exit_users and map_subnet_users start from the machine,
 * while list_reachable_subnets starts from the device. Each first builds the device entries for
 * `now`, then looks its subject up among them and returns early when it is missing.
 */
#include "quorvel/mesh/rules/access/exits_and_subnets.h"

#include "quorvel/mesh/rules/rule_text.h"
#include "quorvel/mesh/rules/rules_join.h"

#include "quorvel/proto/network_text.h"

#include <algorithm>

namespace quorvel::mesh {
namespace {

bool is_client_entry(const proto::Device& entry) {
  return entry.kind == proto::DeviceKind::Client;
}

// Only expiry excludes a client here; one still waiting for approval counts as current.
bool is_current_client_entry(const proto::Device& entry) {
  return is_client_entry(entry) && entry.status != proto::DeviceStatus::Expired;
}

// The pointer leads into the caller's entries and holds only as long as they do.
const proto::Device* entry_of(std::span<const proto::Device> entries, const EndpointId& id) {
  const auto found =
      std::ranges::find_if(entries, [&](const proto::Device& entry) { return entry.id == id; });
  return found == entries.end() ? nullptr : &*found;
}

// One holds the other.
bool networks_overlap(const proto::Subnet& a, const proto::Subnet& b) {
  // Two prefixes either nest or are disjoint, so comparing the bits of the shorter one settles it:
  // a /16 and a /24 are compared over 16 bits. Different families never overlap.
  return a.address.family() == b.address.family() &&
         proto::same_prefix(a.address.octets(), b.address.octets(),
                            std::min<unsigned>(a.length, b.length));
}

// One single rule must match both ends; a rule for the client and another for the machine do not
// combine.
bool exit_rule_allows(const Document& document, const proto::Device& client,
                      const proto::Device& machine) {
  return std::ranges::any_of(document.exits.rules, [&](const ExitRule& rule) {
    return principal_matches(rule.spec.from, client) && principal_matches(rule.spec.via, machine);
  });
}

// One grant per matching rule in document order, neither merged nor checked against the approvals.
std::vector<SubnetGrant> subnet_rules_of(const Document& document, const proto::Device& client) {
  std::vector<SubnetGrant> grants;
  for (const SubnetRule& rule : document.subnets.rules) {
    if (principal_matches(rule.spec.from, client)) {
      grants.push_back({rule.spec.to, rule.spec.ports});
    }
  }
  return grants;
}

} // namespace

bool is_usable_subnet(const Document& document, const proto::Subnet& network) {
  return proto::offer_network_is_usable(network, document.ranges.v4, document.ranges.v6);
}

std::vector<EndpointId> list_exit_users(const Known& known, const EndpointId& machine,
                                        std::uint64_t now) {
  const Document& document = known.document;
  std::vector<EndpointId> users;
  const std::vector<proto::Device> entries = list_device_entries(known, now);
  const proto::Device* exit = entry_of(entries, machine);
  if (exit == nullptr || is_client_entry(*exit)) {
    return users;
  }
  const bool listed =
      std::ranges::any_of(document.exits.approved, [&](const ExitApproval& approval) {
        return approval.machine == machine;
      });
  // Rules alone do not make an exit: without an approval the list stays empty even if a rule names
  // the machine.
  if (!listed) {
    return users;
  }
  for (const proto::Device& entry : entries) {
    // One entry per member, so each user comes once.
    if (is_current_client_entry(entry) && exit_rule_allows(document, entry, *exit)) {
      users.push_back(entry.id);
    }
  }
  return users;
}

SubnetUsers map_subnet_users(const Known& known, const EndpointId& machine,
                             std::span<const proto::Subnet> offered, std::uint64_t now) {
  const Document& document = known.document;
  SubnetUsers users;
  const std::vector<proto::Device> entries = list_device_entries(known, now);
  const proto::Device* offering = entry_of(entries, machine);
  if (offering == nullptr || is_client_entry(*offering)) {
    return users;
  }
  std::vector<proto::Subnet> networks;
  for (const Approval& approval : document.subnets.approved) {
    // A network counts when it is approved for this very machine, usable beside the private
    // ranges, and among those in `offered`. Networks are compared for equality here, not for
    // overlap.
    if (approval.machine == machine && is_usable_subnet(document, approval.subnet) &&
        std::ranges::find(offered, approval.subnet) != offered.end()) {
      networks.push_back(approval.subnet);
    }
  }
  if (networks.empty()) {
    return users;
  }
  for (const proto::Device& entry : entries) {
    if (!is_current_client_entry(entry)) {
      continue;
    }
    std::vector<SubnetGrant> kept = subnet_rules_of(document, entry);
    // A grant stays if it overlaps at least one of these networks, and it stays at its full size:
    // a /16 grant is not narrowed to an offered /24.
    std::erase_if(kept, [&](const SubnetGrant& grant) {
      return std::ranges::none_of(networks, [&](const proto::Subnet& network) {
        return networks_overlap(grant.network, network);
      });
    });
    // Clients left without a grant get no entry, so each entry in the result has at least one.
    if (!kept.empty()) {
      users[entry.id] = std::move(kept);
    }
  }
  return users;
}

ReachableSubnets list_reachable_subnets(const Known& known, const EndpointId& device,
                                        std::uint64_t now) {
  const Document& document = known.document;
  ReachableSubnets reach;
  const std::vector<proto::Device> entries = list_device_entries(known, now);
  const proto::Device* self = entry_of(entries, device);
  if (self == nullptr) {
    return reach;
  }
  // Set before the client check, so a machine or an expired client also learns whether it has a
  // user, though the rest stays empty.
  reach.owned = self->user.has_value();
  if (!is_current_client_entry(*self)) {
    return reach;
  }
  // Holds every rule for the client, including those that no approved subnet covers.
  reach.rules = subnet_rules_of(document, *self);
  for (const Approval& offer : document.subnets.approved) {
    const bool covered = std::ranges::any_of(reach.rules, [&](const SubnetGrant& grant) {
      return networks_overlap(grant.network, offer.subnet);
    });
    if (!covered || !is_usable_subnet(document, offer.subnet)) {
      continue;
    }
    // Machines approved for the same network share one group, so the device sees the network once
    // with all its carriers.
    auto group = std::ranges::find_if(
        reach.groups, [&](const SubnetGroup& g) { return g.network == offer.subnet; });
    if (group == reach.groups.end()) {
      reach.groups.push_back({offer.subnet, {}});
      // push_back may move the vector's storage, so the iterator is taken anew.
      group = reach.groups.end() - 1;
    }
    group->machines.push_back(offer.machine);
  }
  // Sorts whole groups by network; the machines inside a group keep the order of their approvals.
  std::ranges::stable_sort(reach.groups, {}, &SubnetGroup::network);
  for (const ExitApproval& exit : document.exits.approved) {
    const proto::Device* machine = entry_of(entries, exit.machine);
    // An approval may outlast its machine, hence the null check. The search in reach.exits keeps a
    // machine approved twice from appearing twice.
    if (machine != nullptr && !is_client_entry(*machine) &&
        exit_rule_allows(document, *self, *machine) &&
        std::ranges::find(reach.exits, exit.machine) == reach.exits.end()) {
      reach.exits.push_back(exit.machine);
    }
  }
  return reach;
}

} // namespace quorvel::mesh
