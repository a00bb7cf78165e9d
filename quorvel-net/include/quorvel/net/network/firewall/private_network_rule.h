#pragma once
// The private network's two firewall settings as the server sets them. The inbound rule lets
// traffic between the private networks' ranges in on the adapter; it outlives the adapter, so
// it is journalled before it is set and forgotten only once it is gone. The strict subnets, an
// outbound drop for networks that stay the computer's own, are not journalled: the undo takes
// their chain away every time.

#include "quorvel/net/network/journal/change_journal.h"

#include "quorvel/sys/firewall_rules.h"

#include "quorvel/proto/address.h"

#include "quorvel/base/error.h"
#include "quorvel/base/ip_address.h"

#include <optional>
#include <span>
#include <vector>

namespace quorvel::net {

// One private network in use here: the /20 chosen for it (none when every range was taken)
// and its /48.
struct PrivateNetwork {
  std::optional<base::Ipv4Address> ipv4_range;
  base::Ipv6Address ipv6_prefix;
  friend bool operator==(const PrivateNetwork&, const PrivateNetwork&) = default;
};

// Each network's /20, when it has one, then its /48, in the order given.
std::vector<sys::AddressRange> private_network_ranges(std::span<const PrivateNetwork> networks);

// Journals the rule, then sets it anew for `networks`; nothing is set when the journal cannot
// be written.
base::Result<void> set_private_network_rule(ChangeJournal& journal, sys::FirewallRules& rules,
                                            std::span<const PrivateNetwork> networks);

// Without the rule's entry in the journal nothing runs. The entry goes once the rule is gone.
base::Result<void> remove_private_network_rule(ChangeJournal& journal, sys::FirewallRules& rules);

// Whether the rule is still there; a firewall that cannot be asked counts as without it.
bool private_network_rule_present(sys::FirewallRules& rules);

// Drops outbound traffic to `subnets`. An empty list takes the drop away, and succeeds even
// when that fails: a drop that stays behind is taken away by the next pass or the undo.
base::Result<void> set_strict_subnets(sys::FirewallRules& rules,
                                      std::span<const proto::Subnet> subnets);

} // namespace quorvel::net
