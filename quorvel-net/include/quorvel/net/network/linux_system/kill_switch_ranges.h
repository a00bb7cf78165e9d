#pragma once
// What the kill switch blocks, worked out from its settings: traffic from every local address
// outside the private network's own ranges and loopback, to every address but loopback, the
// allowed addresses and (when asked) the local network; ICMPv6 also to the link's ranges; DNS
// to everything.

#include "quorvel/net/network/journal/changes.h"

#include "quorvel/sys/firewall_rules.h"

namespace quorvel::net {

sys::KillSwitchRanges kill_switch_ranges(const KillSwitchSettings& settings);

} // namespace quorvel::net
