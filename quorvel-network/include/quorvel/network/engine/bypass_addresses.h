#pragma once
// The addresses kept outside the exit's tunnel: the relays' and the exit machine's own (the
// direct paths of its link and the addresses the network's map announces for it), so that the
// QUIC traffic that carries the tunnel never enters it.
//
// At most `MAX_BYPASS_ADDRESSES`, without unspecified, loopback or multicast addresses or
// repeats, sorted IPv4 first. The exit's own addresses are always kept; the relays' fill the
// rest in their order.

#include "quorvel/network/engine/engine.h"

#include "quorvel/base/ip_address.h"

#include <cstddef>
#include <vector>

namespace quorvel::network {

inline constexpr std::size_t MAX_BYPASS_ADDRESSES = 64;
inline constexpr std::chrono::seconds BYPASS_CHECK_PERIOD{5};

std::vector<base::IpAddress> bypass_address_list(std::vector<base::IpAddress> relays,
                                                 std::vector<base::IpAddress> exit_paths);

// On the five-second tick while an exit is chosen: gathers the list in a task whose result
// comes back as `RelayAddrs`.
void start_bypass_address_check(Engine& engine);

} // namespace quorvel::network
