#pragma once
// What the kill switch blocks, worked out from its settings: traffic from every local address
// outside the private network's own ranges and loopback, to every address but loopback, the
// allowed addresses and (when asked) the local network; ICMPv6 also to the link's ranges; DNS
// to everything. DHCP passes to the link and to `link_networks`, the networks on the computer's
// links, where the LAN's server is.

#include "quorvel/net/network/journal/changes.h"

#include "quorvel/sys/firewall_rules.h"

#include "quorvel/proto/address.h"

#include <vector>

namespace quorvel::net {

sys::KillSwitchRanges kill_switch_ranges(const KillSwitchSettings& settings,
                                         const std::vector<proto::Subnet>& link_networks);

} // namespace quorvel::net
