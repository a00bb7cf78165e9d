#pragma once
// Changing a running node's relay map: moving it from one list of relays to another, and
// the task that turns the relays' QUIC address discovery off while it cannot help.
//
// Address discovery tells the node from which public address its QUIC packets arrive. Where
// UDP does not get out at all, asking is wasted traffic every net report, so once the node's
// own IPv4 addresses have stayed the same for QUIC_DISCOVERY_OFF_AT checks without working
// UDP, discovery goes off on the relays the node started with. It comes back on when those
// addresses change, and in any case after QUIC_DISCOVERY_START_OVER_AT checks (about an hour),
// when the count starts over, so that a network that got better is noticed.

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/relay/relay_map.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/ip_address.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <vector>

namespace quorvel::mesh {

inline constexpr std::chrono::seconds QUIC_DISCOVERY_CHECK_EVERY{30};
// The count of steady checks at which discovery goes off.
inline constexpr std::uint32_t QUIC_DISCOVERY_OFF_AT = 2;
// The count from which the next check starts over, turning discovery on again.
inline constexpr std::uint32_t QUIC_DISCOVERY_START_OVER_AT = 120;

// Puts each of `add` into `map` in order (replacing one of the same URL), then removes each
// of `remove` whose URL is not among `add`'s; every change wakes the endpoint.
void apply_relay_change(transport::RelayMap& map, const std::vector<transport::RelayConfig>& remove,
                        const std::vector<transport::RelayConfig>& add);

// The state of the discovery switch between its checks.
class QuicDiscoverySwitch {
public:
  // `start_entries`: the relay map's configurations when the node started; only these are
  // ever switched, so relays added later (the fallback relays) keep their discovery.
  explicit QuicDiscoverySwitch(std::vector<transport::RelayConfig> start_entries);

  // One check, given the node's own IPv4 addresses (ascending, each once) and whether the
  // latest net report found UDP working over either family. Turns discovery off or back on
  // for those start entries that `relays` still holds, without waking the endpoint: it reads
  // the mark when it next asks a relay.
  void check(transport::RelayMap& relays, std::vector<base::IpAddress> ips, bool udp);

  // Consecutive checks that let discovery stay off.
  std::uint32_t steady() const { return steady_; }

private:
  std::vector<transport::RelayConfig> start_entries_;
  std::vector<base::IpAddress> last_ips_;
  std::uint32_t steady_ = 0;
};

// The discovery switch of a node: a check every QUIC_DISCOVERY_CHECK_EVERY on `clock`, from
// the end of the previous one, on the endpoint's addresses and latest net report. Ends when
// the endpoint closes.
boost::asio::awaitable<void> switch_relay_quic_discovery(transport::Endpoint endpoint,
                                                         transport::RelayMap relays,
                                                         base::Clock& clock);

} // namespace quorvel::mesh
