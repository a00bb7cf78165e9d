#pragma once
// Where this computer's traffic leaves it: through an ordinary adapter, an adapter that looks
// like another VPN's, or the network's own adapter (then internet traffic goes to an exit
// machine of the network). Halves carry the judgement for the internet route and for the
// local address of a connection's direct path.

#include "quorvel/proto/agent_messages.h"
#include "quorvel/proto/connection_half.h"

#include "quorvel/sys/adapters.h"

#include "quorvel/base/error.h"
#include "quorvel/base/ip_address.h"
#include "quorvel/base/notice.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::mesh {

class HalvesRegistry;

// The name of the network's own adapter.
inline constexpr std::string_view OWN_ADAPTER_NAME = "quorvel0";
// The friendly name of the network's own adapter on systems that give one.
inline constexpr std::string_view OWN_ADAPTER_LABEL = "quorvel";

// The judgement of one adapter.
struct InternetRoute {
  // The adapter's friendly name when it has a non-empty one, else its name, as the system
  // writes it.
  std::string label;
  // Network, ProbablyOtherVpn or QuorvelExit; never Unknown.
  proto::LeavesBy kind = proto::LeavesBy::Network;

  friend bool operator==(const InternetRoute&, const InternetRoute&) = default;
};

// The judgement of the first adapter of `adapters` that holds `address`; nothing when none
// does.
std::optional<InternetRoute> looks_like_other_vpn_adapter(const std::vector<sys::Adapter>& adapters,
                                                          const base::IpAddress& address);

// The judgement as the agents' records carry it.
proto::Adapter adapter_of_route(const InternetRoute& route);

// The judgement of the adapter that carries internet traffic now: the one holding the local
// address the system picks toward a documentation address (IPv4 first, then IPv6; nothing is
// sent). Nothing when neither family has a route or the adapter is not listed. Blocks: run it
// on the blocking pool.
std::optional<InternetRoute> probe_internet_route();

// Ends a route watch from any thread.
struct RouteWatchStop {
  explicit RouteWatchStop(boost::asio::any_io_executor executor) : wake(std::move(executor)) {}

  void stop() {
    stopped = true;
    wake.give();
  }

  std::atomic<bool> stopped = false;
  base::Notice wake;
};

// The task that keeps the registry's internet route current while reporting is on: probes at
// once and then every `route_check_every`, wakes the watch tasks when the route changed, and
// after its first probe asks every connection to report. Ends when `stop` is given or the
// registry is gone. Started and stopped by the registry as reporting turns on and off.
boost::asio::awaitable<base::Result<void>>
run_internet_route_watch(std::weak_ptr<HalvesRegistry> registry,
                         std::shared_ptr<RouteWatchStop> stop);

} // namespace quorvel::mesh
