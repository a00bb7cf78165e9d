#pragma once
// Watches of the control plane's network services: one request, then the control plane's
// answers on the same stream for as long as it lives.
//
//     connect (within the limit) --> open a stream --> request frame, send half finished
//     reader task: frame (at most 16 MiB) --> decoded answer --> queue of 4 --> next()
//
// While the queue is full the reader holds the answer it read and reads no further. A frame
// that cannot be read or decoded, or the end of the stream, is the watch's last item: "the
// control plane ended the watch" around the cause.
//
// The watches of `quorvel/network/1`: the map of the network that the control plane gives
// this device (`WatchMap`), and the ports that the rules for ports open between this device
// and others (`Watch`); each answers first at once and then after every change. On
// `quorvel/subnet/1` the offers of subnets (`Watch`) and of exits (`WatchExits`).

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/rules/keeper/rules_keeper.h"

#include "quorvel/transport/endpoint/connection.h"

#include "quorvel/proto/dns_messages.h"
#include "quorvel/proto/exchange.h"
#include "quorvel/proto/network_messages.h"
#include "quorvel/proto/network_watch_messages.h"
#include "quorvel/proto/peer_map.h"

#include "quorvel/base/broadcast.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

namespace quorvel::mesh {

// An open watch whose answers are `Reply`s. Dropping it stops its reader, which releases the
// stream, and closes its connection with 0 "done"; drop it on the executor that runs it.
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

  // Puts the next answer, or the failure that ended the watch, into `held`, unless it holds
  // one already. A wait that is cancelled before an answer came puts nothing; one that is
  // cancelled after it came keeps it there, so that racing this wait loses nothing.
  boost::asio::awaitable<void> take_into(std::optional<base::Result<Reply>>& held);

private:
  std::optional<transport::Connection> connection_;
  proto::WatchQueue<Reply> events_;
};

using NetworkWatch = NetworkWatchOf<proto::PeerMapReply>;
using PortGrantsWatch = NetworkWatchOf<proto::PortsReply>;
// The watch of a network's DNS settings on `quorvel/network/2`.
using DnsSettingsStream = NetworkWatchOf<proto::DnsReply>;
// A watch of the offers of subnets or exits on `quorvel/subnet/1`.
using SubnetWatch = NetworkWatchOf<proto::SubnetReply>;

// Opens a watch on `protocol` with `request`: connects as `connect_for_question` does within
// `limit` (its failures as they are), opens a stream ("opening stream" around its failure),
// writes `request` as one frame and finishes the send half (those failures as they are), and
// starts the reader on the calling coroutine's executor. Only connecting is timed. Whatever
// fails after the connection stood closes it with 0 "done". Made for the pairs of `Reply` and
// `Request` of the watches above.
template <class Reply, class Request>
boost::asio::awaitable<base::Result<NetworkWatchOf<Reply>>>
open_watch_stream(MeshNode node, ControlPlaneAddress control, std::string_view protocol,
                  Request request, base::Clock::duration limit);

// Opens a watch of `quorvel/subnet/1` with `request` (`Watch` or `WatchExits`) within `limit`;
// fails as `open_watch_stream` does, with the topic "subnets" when connecting takes too long.
boost::asio::awaitable<base::Result<SubnetWatch>> open_subnet_watch(MeshNode node,
                                                                    ControlPlaneAddress control,
                                                                    proto::SubnetRequest request,
                                                                    base::Clock::duration limit);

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

// The device's signed rules changed after the watch was opened, or after the last such event.
struct RulesChanged {
  friend bool operator==(const RulesChanged&, const RulesChanged&) = default;
};

// What the network watch gives next: a change of the signed rules, or an answer of the watch
// as the control plane sent it (a refusal included).
using NetworkWatchEvent = std::variant<RulesChanged, proto::PeerMapReply>;

// The network watch together with the device's keeper of the network's signed rules, whose
// changes it hears from its opening on. One task waits on it at a time.
class NetworkRulesWatch {
public:
  // `rules_seen` is the keeper's count of changes that were before the opening.
  NetworkRulesWatch(NetworkWatch watch, std::shared_ptr<RulesKeeper> keeper,
                    std::uint64_t rules_seen, base::BroadcastReceiver<std::uint64_t> rules_changes);
  NetworkRulesWatch(NetworkRulesWatch&&) noexcept = default;
  NetworkRulesWatch& operator=(NetworkRulesWatch&&) = delete;

  const std::shared_ptr<RulesKeeper>& keeper() const { return keeper_; }

private:
  friend boost::asio::awaitable<base::Result<NetworkWatchEvent>>
  next_control_watch_event(NetworkRulesWatch& watch);

  NetworkWatch watch_;
  std::shared_ptr<RulesKeeper> keeper_;
  base::BroadcastReceiver<std::uint64_t> rules_changes_;
  // What a wait took but did not hand out yet, because the other side came first.
  std::optional<base::Result<proto::PeerMapReply>> held_;
  // The keeper's count of changes up to the last event.
  std::uint64_t rules_seen_ = 0;
  // False once the keeper's signal has gone: its changes are not waited for any more.
  bool rules_signal_open_ = true;
};

// Opens the network watch as `open_network_stream` does and, once its request was sent,
// subscribes to the changes of `keeper` (the keeper of this device's rules of this network), so
// that only the changes from then on give events. Fails as `open_network_stream` does.
boost::asio::awaitable<base::Result<NetworkRulesWatch>>
open_network_rules_watch(MeshNode node, ControlPlaneAddress control, base::Clock::duration limit,
                         std::shared_ptr<RulesKeeper> keeper, bool serving = false);

// The next event of `watch`, waiting for whichever comes first: a change of the signed rules
// (`RulesChanged`; changes that came together give one event) or an answer of the watch.
// When both are there, either may come first, so that neither starves. Fails with the watch's
// failure ("the control plane ended the watch" with its cause, then alone), and with kind
// Cancelled when the wait is stopped (nothing is lost: the next call goes on).
boost::asio::awaitable<base::Result<NetworkWatchEvent>>
next_control_watch_event(NetworkRulesWatch& watch);

} // namespace quorvel::mesh
