#pragma once
// Each device's view of the private network, as a `WatchMap` streams it: the network's ranges
// and domain label, the device itself, its peers with their addresses, ports and serving flag,
// and the domains the network gave up that still answer.
//
//     person's device  member: the machines that a rule for ports or an access rule lets it
//                      reach (ports from the rules for ports, none where only access rules
//                      apply); admin: every other device, with ports where rules give some
//     machine          the active people's devices that rules for ports let reach it
//     not active       no peers; nothing about rules or devices is read
//
// Made on each pass, in one piece of store work that also reads the serving table; what it is
// made of is read once for all the watchers of a network (network_view_cache.h).

#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/networks/store/network_view_cache.h"
#include "quorvel/control/server/control_server.h"

#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/proto/access_rule.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/network_messages.h"
#include "quorvel/proto/network_watch_messages.h"
#include "quorvel/proto/peer_map.h"
#include "quorvel/proto/permissions.h"
#include "quorvel/proto/port_ranges.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvel::control {

// The canonical union of the ports of the rules for ports from `from` to `to`; empty unless
// `from` is an active person's device and `to` a machine.
proto::PortRanges collect_ports_between_devices(std::span<const proto::PortRule> rules,
                                                const proto::Device& from, const proto::Device& to);

// The union of what the access rules from `from` to `to` allow; empty unless `from` is an
// active person's device and `to` a machine.
proto::Permissions rule_protocols_between_devices(std::span<const proto::Rule> rules,
                                                  const proto::Device& from,
                                                  const proto::Device& to);

// One entry of a view: the device's id and name, its private address when it has a host
// number, `ports`, and whether `serving` counts it.
proto::Peer
build_device_view_entry(const std::map<proto::EndpointId, proto::Ipv4Address>& addresses,
                        const Presence& serving, const proto::Device& device,
                        proto::PortRanges ports);

// Makes the views of many devices from one `inputs` and `serving`, which it borrows and which
// must stay as they are while it lives. Machines that the same rules for ports reach see the
// same peers: those are made once for all of them, and encoded once for all their frames.
class NetworkViewMaker {
public:
  NetworkViewMaker(const NetworkViewInputs& inputs, const Presence& serving)
      : inputs_(inputs), serving_(serving) {}
  // The view of `me` at `now_ms` (milliseconds since 1970).
  proto::PeerMap make(const DeviceRow& me, std::uint64_t now_ms);
  // The same view as the frame of a Map reply, byte for byte what `proto::encode_frame` makes
  // of it (room for `expected` bytes taken at once). Fails as `proto::encode_frame` does.
  base::Result<base::Bytes> make_frame(const DeviceRow& me, std::uint64_t now_ms,
                                       std::size_t expected = 0);

private:
  // The peers of the machines that the same rules for ports reach, and their encoding once a
  // frame needed it.
  struct SharedPeers {
    std::vector<proto::Peer> peers;
    std::optional<base::Bytes> encoded;
  };
  // Whether the peers of `self` are those of every machine that the same rules reach.
  static bool sees_shared_peers(const proto::Device& self);
  // Everything of the view of `me` but its peers.
  proto::PeerMap view_without_peers(const DeviceRow& me, std::uint64_t now_ms);
  SharedPeers& machine_peers(const proto::Device& self);

  const NetworkViewInputs& inputs_;
  const Presence& serving_;
  // A machine's peers by which rules for ports name it as their `to`, in the rules' order.
  std::map<std::vector<bool>, SharedPeers> machine_peers_;
};

// The view of `me` made from `inputs` at `now_ms` (milliseconds since 1970).
proto::PeerMap make_network_view(const NetworkViewInputs& inputs, const Presence& serving,
                                 const DeviceRow& me, std::uint64_t now_ms);

// Reads everything the views of `network` are made of at `now_ms`. A store failure is Internal
// "control plane storage error".
base::Result<NetworkViewInputs> read_network_view_inputs(Store& store, const std::string& network,
                                                         std::uint64_t now_ms);

// The row of device `id` among the devices of `network` that `inputs` hold, as the store reads
// it but without its live state; none when it is not one of them.
std::optional<DeviceRow> find_view_device(const NetworkViewInputs& inputs,
                                          const std::string& network, const proto::EndpointId& id);

// The same, shared through `cache` by every view made while it stays valid.
base::Result<std::shared_ptr<const NetworkViewInputs>>
shared_network_view_inputs(Store& store, NetworkViewCache& cache, const std::string& network,
                           std::uint64_t now_ms);

// The parts of the running control plane that the views of a network use.
struct NetworkViewParts {
  ServedStore store;
  base::Clock& clock;
  std::shared_ptr<StoreJobState> store_jobs;
  std::shared_ptr<LiveNetwork> live;
};

// The view of `me` as of now (see above).
boost::asio::awaitable<base::Result<proto::PeerMap>> publish_network_view(NetworkViewParts parts,
                                                                          DeviceRow me);

} // namespace quorvel::control
