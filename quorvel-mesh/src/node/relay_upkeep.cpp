/*
 * Keeps a node's relay map up to date while the node runs. One function applies a set of additions
 * and removals to the map. A coroutine loop checks the device's IPv4 addresses and net report at a
 * fixed interval and passes them to a switch, which counts steady checks. At one count the switch
 * turns QUIC discovery off in the starting relay entries, and when the count goes back to zero it
 * puts those entries back as they were.
 */
#include "quorvel/mesh/node/relay_upkeep.h"

#include "quorvel/mesh/node/mesh_node.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

namespace quorvel::mesh {

using namespace boost::asio::experimental::awaitable_operators;

void apply_relay_change(transport::RelayMap& map, const std::vector<transport::RelayConfig>& remove,
                        const std::vector<transport::RelayConfig>& add) {
  for (const transport::RelayConfig& config : add) {
    map.put(config);
  }
  // Removals run after the additions and skip any url that is also in `add`, so a relay listed in
  // both keeps its new config.
  for (const transport::RelayConfig& config : remove) {
    const bool added = std::ranges::any_of(
        add, [&](const transport::RelayConfig& other) { return other.url == config.url; });
    if (!added) {
      map.remove(config.url);
    }
  }
}

QuicDiscoverySwitch::QuicDiscoverySwitch(std::vector<transport::RelayConfig> start_entries)
    : start_entries_(std::move(start_entries)) {}

void QuicDiscoverySwitch::check(transport::RelayMap& relays, std::vector<base::IpAddress> ips,
                                bool udp) {
  const std::uint32_t prev = steady_;
  // UDP resets the count only while discovery is still on. Once it is off, only changed addresses
  // or the start-over count bring it back.
  if (ips != last_ips_ || (udp && prev < QUIC_DISCOVERY_OFF_AT) ||
      prev >= QUIC_DISCOVERY_START_OVER_AT) {
    steady_ = 0;
  } else {
    steady_ = prev + 1;
  }
  last_ips_ = std::move(ips);
  if (steady_ == QUIC_DISCOVERY_OFF_AT) {
    // Copied, not referenced: `start_entries_` must keep its own QUIC settings for the restore
    // below.
    for (transport::RelayConfig config : start_entries_) {
      config.quic.enabled = false;
      relays.replace(std::move(config), transport::Notify::None);
    }
  } else if (prev >= QUIC_DISCOVERY_OFF_AT && steady_ == 0) {
    for (const transport::RelayConfig& config : start_entries_) {
      relays.replace(config, transport::Notify::None);
    }
  }
}

boost::asio::awaitable<void> switch_relay_quic_discovery(transport::Endpoint endpoint,
                                                         transport::RelayMap relays,
                                                         base::Clock& clock) {
  // The entries are read once, so relays put in the map later are not touched by the switch.
  QuicDiscoverySwitch discovery(relays.configs());
  for (;;) {
    auto waited = co_await (endpoint.closed() || clock.wait_for(QUIC_DISCOVERY_CHECK_EVERY));
    // Ends with the endpoint, and when the task itself is cancelled.
    if (waited.index() == 0 || !std::get<1>(waited) || endpoint.is_closed()) {
      co_return;
    }
    std::vector<base::IpAddress> ips = endpoint_ipv4_addresses(co_await endpoint.addresses());
    std::optional<transport::NetReport> report = co_await endpoint.net_report();
    const bool udp = report && (report->udp_v4 || report->udp_v6);
    discovery.check(relays, std::move(ips), udp);
  }
}

} // namespace quorvel::mesh
