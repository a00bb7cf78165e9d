#pragma once
// What an endpoint knows of its network: whether UDP gets out over each address family,
// how far each of its relays is, and which relay it calls home, the one peers reach it
// through.
//
// The endpoint makes a report soon after it starts, after its relays or its interface
// addresses change, and every NET_REPORT_EVERY. Each relay session it holds to a relay of its
// relay map is pinged for the latency; each such relay whose map entry has address discovery
// on is asked, from each bound address family's socket, which address its packets come from.
// An answer over a family shows that UDP over it works, and the address it names is one of
// the endpoint's own (behind a NAT, the socket's public side).

#include "quorvel/transport/addresses/relay_url.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/socket_address.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

namespace quorvel::transport {

// How often a running endpoint makes a report when nothing prompts it sooner, on its clock.
inline constexpr std::chrono::minutes NET_REPORT_EVERY{5};

struct NetReport {
  // Counts an endpoint's reports from 1, so that a waiter can ask for the one after.
  std::uint64_t number = 0;
  // When it was made, on the endpoint's clock.
  base::Clock::time_point made{};
  // A relay's address discovery answered over UDP over IPv4 (IPv6).
  bool udp_v4 = false;
  bool udp_v6 = false;
  // The round-trip time through each relay session that answered a ping.
  std::map<RelayUrl, std::chrono::nanoseconds> relay_latency;
  // The relay of lowest latency; the previous report's home stays unless another is clearly
  // nearer, so that peers' way to this endpoint does not move back and forth. None when no
  // relay answered.
  std::optional<RelayUrl> home_relay;
  // Where the relays saw this endpoint's packets come from.
  std::set<base::SocketAddress> reflexive;

  friend bool operator==(const NetReport&, const NetReport&) = default;
};

} // namespace quorvel::transport
