#pragma once
// The network protocol's service (`quorvel/network/1`), one request per connection on the
// shared core of request_connection.h (word "network", frames of at most NETWORK_FRAME_LIMIT):
//
//     Watch           watch of the ports that rules for ports open to and from the device
//                     (`list_port_grants`)
//     WatchMap        watch of the device's view of the private network (network_view.h);
//                     with `serving` set the device counts as serving while it lasts
//     ListPortRules   an approved person's device; machines are refused
//                     MACHINES_CANNOT_READ_RULES
//     AddPortRule     an admin device; stored, logged, recorded as activity ("added rule
//     RemovePortRule  #N: <rule>" / "removed rule #N: <rule>") and announced, in this order
//
// A request that does not decode is refused UnsupportedVersion in the answer type of its kind
// (PortsReply for Watch, PeerMapReply for WatchMap, PortRulesReply otherwise).

#include "quorvel/control/server/control_server.h"
#include "quorvel/control/server/request_connection.h"

#include "quorvel/transport/endpoint/connection.h"
#include "quorvel/transport/endpoint/router.h"

#include "quorvel/proto/network_messages.h"
#include "quorvel/proto/network_watch_messages.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/log.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel::control {

inline constexpr std::size_t NETWORK_FRAME_LIMIT = 16384;

inline constexpr std::string_view NETWORK_LOG_TARGET = "quorvel_control::network";
const base::log::Logger& network_logger();
// "{}" is the failure's chain.
inline constexpr std::string_view NETWORK_STREAM_ENDED = "network stream ended: {}";
// Info events of the changes; fields `by` (the asking device) and `rule`.
inline constexpr std::string_view PORT_RULE_ADDED_LOG = "rule for ports added";
inline constexpr std::string_view PORT_RULE_REMOVED_LOG = "rule for ports removed";

// The shared core's settings of this service.
const RequestService& network_service();

// The router's handler of the network protocol.
class NetworkServer final : public RequestServer {
public:
  explicit NetworkServer(ControlServer server);
};

// The parts of the running control plane that the network service uses.
struct NetworkServiceParts {
  ServedStore store;
  base::Clock& clock;
  std::shared_ptr<StoreJobState> store_jobs;
  std::shared_ptr<LiveNetwork> live;
  SetOnce<ControlIdentity>& identity;
};

// The parts of `server` that the network service takes.
NetworkServiceParts network_service_parts(const ControlServer& server);

// What a `Watch` sends for the lookup: its refusal; no ports for a device that is not active;
// else one grant per device that the device pairs with through rules for ports (person's
// device and machine, either way round). A store failure is Refused Internal.
boost::asio::awaitable<proto::PortsReply> list_port_grants(NetworkServiceParts parts,
                                                           base::Result<DeviceRow> lookup);

// What the `WatchMap` watchers of `network` are answered in a round (`run_round_watch`): a
// lookup's refusal, else the device's view, made from what the views of the network share as
// read at `now_ms` (network_view.h), or the refusal of their failed read. The watchers are
// looked up among the devices read for the views.
RoundAnswering watch_map_answers(Store& store, StoreJobState& jobs, const LiveNetwork& live,
                                 const std::string& network, std::uint64_t now_ms);

// The answer to ListPortRules, AddPortRule or RemovePortRule of device `id`; a watch is
// refused Invalid `proto::WATCH_IS_NOT_A_QUESTION`.
boost::asio::awaitable<proto::PortRulesReply>
handle_port_rule_request(NetworkServiceParts parts, crypto::EndpointId id,
                         proto::NetworkRequest request);

} // namespace quorvel::control
