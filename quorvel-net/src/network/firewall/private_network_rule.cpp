/*
 * Sets and removes the firewall rule for private networks, with the change journal telling whether
 * there is one to remove. The entry is saved before the rule is set and dropped only after the
 * chain is gone, so a stop between the two steps leaves an entry without a rule, not a rule
 * without an entry. Strict subnets use the same firewall object but leave no entry in the journal.
 */
#include "quorvel/net/network/firewall/private_network_rule.h"

#include "quorvel/sys/tun_adapter.h"

#include <algorithm>

namespace quorvel::net {
namespace {

constexpr std::uint8_t RANGE_PREFIX = 20;
constexpr std::uint8_t PREFIX_LENGTH = 48;

} // namespace

// A network gives an IPv6 range and, if it has one, an IPv4 range before it: two networks of which
// one has IPv4 give three ranges.
std::vector<sys::AddressRange> private_network_ranges(std::span<const PrivateNetwork> networks) {
  std::vector<sys::AddressRange> ranges;
  for (const PrivateNetwork& network : networks) {
    if (network.ipv4_range) {
      ranges.push_back(sys::range_of(base::IpAddress(*network.ipv4_range), RANGE_PREFIX));
    }
    ranges.push_back(sys::range_of(base::IpAddress(network.ipv6_prefix), PREFIX_LENGTH));
  }
  return ranges;
}

base::Result<void> set_private_network_rule(ChangeJournal& journal, sys::FirewallRules& rules,
                                            std::span<const PrivateNetwork> networks) {
  if (auto recorded = record_change(journal, Change{Change::Firewall{}}); !recorded) {
    return recorded;
  }
  return rules.set_private_network_rule(sys::ADAPTER_NAME, private_network_ranges(networks));
}

base::Result<void> remove_private_network_rule(ChangeJournal& journal, sys::FirewallRules& rules) {
  const Change entry{Change::Firewall{}};
  // Without an entry the firewall is not touched at all; undo_private_network_rule in
  // LinuxNetSystem is the one that tries regardless.
  if (std::find(journal.changes.begin(), journal.changes.end(), entry) == journal.changes.end()) {
    return base::ok();
  }
  if (auto removed = rules.remove_chain(sys::FirewallChain::Input); !removed) {
    return removed;
  }
  return forget_change(journal, entry);
}

bool private_network_rule_present(sys::FirewallRules& rules) {
  base::Result<bool> present = rules.chain_in_force(sys::FirewallChain::Input);
  // A failed query counts as the rule being absent.
  return present && *present;
}

base::Result<void> set_strict_subnets(sys::FirewallRules& rules,
                                      std::span<const proto::Subnet> subnets) {
  if (subnets.empty()) {
    (void)rules.set_strict_subnets({});
    return base::ok();
  }
  std::vector<sys::AddressRange> ranges;
  for (const proto::Subnet& subnet : subnets) {
    ranges.push_back(sys::range_of(subnet.address, subnet.length));
  }
  return rules.set_strict_subnets(ranges);
}

} // namespace quorvel::net
