#pragma once
// Starting and ending the packet engine.
//
// `start_packet_engine` builds the engine in one call that never waits: the link to the
// network helper's pipe, the engine's state and its main loop, which alone owns that state and
// handles its inputs one at a time, in the order they arrived. `stop_packet_engine` ends the
// tasks that keep its inputs current and the main loop first, then every task the engine started
// for peers (their connections go with them), then the link.

#include "quorvel/network/engine/engine.h"
#include "quorvel/network/engine/peer_connection.h"
#include "quorvel/network/settings/exit_settings.h"
#include "quorvel/network/settings/marker_files.h"

#include "quorvel/ip/pipes/net_pipe_link.h"

#include "quorvel/proto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/watch_value.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::network {

inline constexpr std::chrono::seconds PEER_IDLE_TIME{300};
inline constexpr std::chrono::milliseconds SHORTEST_IDLE_CHECK{50};
// The adapter's packets the main loop routes in one pass before it looks at its inbox again.
inline constexpr std::size_t ADAPTER_PACKETS_PER_PASS = 1024;

// A task that keeps one of the engine's inputs current (the network map, the DNS settings and
// the resolver, the relays' addresses); the engine owns it from its start and stops it first.
struct InputTask {
  std::string name;
  boost::asio::awaitable<base::Result<void>> task;
};

struct EngineStart {
  crypto::EndpointId self;
  std::shared_ptr<PeerConnector> connector;
  // The addresses the node's own UDP sockets are bound to.
  std::vector<base::SocketAddress> local_sockets;
  std::optional<std::filesystem::path> state_dir;
  std::filesystem::path net_pipe;
  base::Clock::duration idle_time = PEER_IDLE_TIME;
  std::shared_ptr<const mesh::NetworkMapChannel> network_map;
  // True while this computer takes the network's DNS settings.
  std::shared_ptr<const base::WatchValue<bool>> network_names;
  std::shared_ptr<const base::WatchValue<SubnetsChoice>> subnet_switch;
  std::shared_ptr<const base::WatchValue<ExitSettings>> exit_setting;
  std::shared_ptr<const base::WatchValue<bool>> strict_subnets;
  // True while this computer trusts the network's HTTPS authorities: the network helper is
  // then asked to trust those of the keeper's rules.
  std::shared_ptr<const base::WatchValue<bool>> trust_https;
  std::shared_ptr<const RelayAddressesWatch> relay_addresses;
  // Written by the engine: true while the link to the network helper holds the adapter.
  std::shared_ptr<base::WatchValue<bool>> adapter_ready;
  // The resolver's names for the adapter's name rules; without it the link sends none.
  std::shared_ptr<base::WatchValue<ip::NetRequest::Names>> adapter_names;
  std::vector<InputTask> input_tasks;
  // The network's signed rules; without one the view comes from `rules_view`.
  std::shared_ptr<mesh::RulesKeeper> keeper;
  std::shared_ptr<const base::WatchValue<RulesView>> rules_view;
  std::shared_ptr<ResolverShared> resolver;
};

struct EngineHandle {
  std::shared_ptr<const mesh::NetworkMapChannel> network_map;
  std::shared_ptr<const base::WatchValue<ip::NetLinkStatus>> adapter_state;
  std::shared_ptr<const base::WatchValue<RouteState>> route_state;
  std::shared_ptr<const base::WatchValue<std::optional<ExitStatus>>> exit_status;
  // What the network helper last reported on the engine's link of the exit and its kill switch;
  // none until it has reported on the present connection. Closed when the link ends.
  std::shared_ptr<const base::WatchValue<std::optional<ip::NetReply::ExitStatus>>>
      helper_exit_report;
  std::shared_ptr<ResolverShared> resolver;

  // The main loop and the tasks that feed it.
  std::shared_ptr<base::StopSource> loop_tasks;
  // The tasks the engine started for peers.
  std::shared_ptr<base::StopSource> peer_tasks;
  std::shared_ptr<base::StopSource> question_tasks;
  std::shared_ptr<base::StopSource> dns_tasks;
  // Holding no adapter and closed, it ends the link.
  std::shared_ptr<base::WatchValue<ip::AdapterValue>> adapter;
  std::shared_ptr<ip::IncomingPackets> incoming;
};

// The idle check's period: a tenth of the idle time, at least SHORTEST_IDLE_CHECK.
base::Clock::duration idle_check_period(base::Clock::duration idle_time);

// The adapter the map asks for; none without a map.
ip::AdapterValue adapter_plan_of(const std::optional<proto::PeerMap>& map, bool names);

// `clock` must outlive the engine.
EngineHandle start_packet_engine(boost::asio::any_io_executor executor, base::Clock& clock,
                                 EngineStart start);

// Never fails; a task that does not end within a short grace is abandoned.
boost::asio::awaitable<void> stop_packet_engine(EngineHandle handle, base::Clock& clock);

} // namespace quorvel::network
