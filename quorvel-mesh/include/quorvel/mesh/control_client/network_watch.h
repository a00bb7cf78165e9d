#pragma once
// The two watches of `quorvel/network/1`: the map of the network that the control plane gives
// this device (`WatchMap`, the device not serving the network), and the ports that the rules
// for ports open between this device and others (`Watch`); each answers first at once and
// then after every change, until the stream ends.

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/transport/endpoint/connection.h"

#include "quorvel/proto/dns_messages.h"
#include "quorvel/proto/exchange.h"
#include "quorvel/proto/network_watch_messages.h"
#include "quorvel/proto/peer_map.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <optional>

namespace quorvel::mesh {

// An open watch of the network protocol whose answers are `Reply`s. Dropping it closes its
// connection with 0 "done"; drop it on the executor that runs it.
template <class Reply> class NetworkWatchOf {
public:
  NetworkWatchOf(transport::Connection connection, proto::WatchQueue<Reply> events);
  NetworkWatchOf(NetworkWatchOf&& other) noexcept;
  NetworkWatchOf& operator=(NetworkWatchOf&&) = delete;
  NetworkWatchOf(const NetworkWatchOf&) = delete;
  NetworkWatchOf& operator=(const NetworkWatchOf&) = delete;
  ~NetworkWatchOf();

  // The next answer, waiting for it. Fails with "the control plane ended the watch" around
  // the stream's failure, or alone once the watch has ended.
  boost::asio::awaitable<base::Result<Reply>> next();

private:
  std::optional<transport::Connection> connection_;
  proto::WatchQueue<Reply> events_;
};

using NetworkWatch = NetworkWatchOf<proto::PeerMapReply>;
using PortGrantsWatch = NetworkWatchOf<proto::PortsReply>;
// The watch of a network's DNS settings on `quorvel/network/2`.
using DnsSettingsStream = NetworkWatchOf<proto::DnsReply>;

// Opens the network watch within `limit`, saying whether this device serves the network now
// (`serving`). Fails as `connect_for_question` does on `quorvel/network/1` (the topic
// "ports"), with "opening stream" around the stream's failure, and with the failure of sending
// the request.
boost::asio::awaitable<base::Result<NetworkWatch>> open_network_stream(MeshNode node,
                                                                       ControlPlaneAddress control,
                                                                       base::Clock::duration limit,
                                                                       bool serving = false);

// Opens the watch of the ports granted between this device and others within `limit`; fails
// as `open_network_stream` does.
boost::asio::awaitable<base::Result<PortGrantsWatch>>
open_port_grants_watch(MeshNode node, ControlPlaneAddress control, base::Clock::duration limit);

// The first map of the network that `watch` gives before `deadline` on `clock`; none when the
// deadline passes first. A refusal of the control plane fails as `ControlRefused`; the
// watch's failures are returned.
boost::asio::awaitable<base::Result<std::optional<proto::PeerMap>>>
wait_network_view(NetworkWatch& watch, base::Clock& clock, ControlDeadline deadline);

} // namespace quorvel::mesh
