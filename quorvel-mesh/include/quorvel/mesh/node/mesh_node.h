#pragma once
// A device's node: the QUIC endpoint identified by the device key, with the relays that the
// network's settings choose and an in-memory address lookup that the program fills with what
// the control plane reports.
//
// The relays are chosen once per bind from the own relay entries, the fallback entries and
// post-quantum-only routing:
//
//     own relays  fallback   pq_only  relay map           fallback task  configuration
//     some        some       false    the own relays      yes            minimal
//     some        some       true     the own relays      no             minimal
//     some        none       either   the own relays      no             minimal
//     none        either     false    the public relays   no             public preset
//     none        either     true     none at all         no             minimal
//
// A minimal configuration publishes nothing to and asks nothing of outside address services.
// Besides the endpoint, a bind starts the relay QUIC discovery switch and, with the fallback
// in use, the relay fallback task; both end when the endpoint closes.

#include "quorvel/mesh/node/membership.h"
#include "quorvel/mesh/node/setup/node_runtime.h"

#include "quorvel/transport/addresses/relay_url.h"
#include "quorvel/transport/addresses/transport_address.h"
#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/lookup/memory_lookup.h"
#include "quorvel/transport/settings/settings.h"

#include "quorvel/proto/device.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/ip_address.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::mesh {

class DeviceKey;

// The outer text of a failure of the endpoint's own bind.
inline constexpr std::string_view BINDING_ENDPOINT_TEXT = "binding endpoint";
// How long `close_mesh_endpoint` waits for the endpoint's close.
inline constexpr std::chrono::seconds NODE_CLOSE_LIMIT{2};

// A bound node. Copies share the endpoint and the lookup.
struct MeshNode {
  NodeRuntime runtime;
  // Every relay this node may use, each once: its relay map's, the fallback relays in use,
  // then the control plane's recorded relays.
  std::vector<transport::RelayUrl> relay_urls;
  transport::Endpoint endpoint;
  // Installed in the endpoint; the program adds devices' and the control plane's addresses.
  std::shared_ptr<transport::MemoryLookup> lookup;
};

// The control plane's id and its recorded relay and direct addresses.
struct ControlPlaneAddress {
  crypto::EndpointId id;
  proto::DeviceAddrs addrs;
};

// Binds a node (see the table above) serving `protocols` (may be empty) with `key`. `relays`
// and `fallback` are relay entries (relay_entries.h). Fails with the message of the first
// entry the relay entry reader refuses (nothing bound, no task started), or "binding
// endpoint" around the endpoint's failure. `key` is borrowed for the call; `transport` is the
// endpoint's QUIC settings.
boost::asio::awaitable<base::Result<MeshNode>>
bind_mesh_endpoint(NodeRuntime runtime, std::vector<std::string> protocols,
                   std::optional<ControlPlaneAddress> control, std::vector<std::string> relays,
                   std::vector<std::string> fallback, const DeviceKey& key, bool pq_only,
                   transport::TransportSettings transport = {});

// Closes `endpoint` unless it is closed already, waiting at most NODE_CLOSE_LIMIT on `clock`;
// a close that takes longer is abandoned, and the endpoint is then kept alive for good so
// that nothing of it is destroyed while it still runs. Never fails.
boost::asio::awaitable<void> close_mesh_endpoint(transport::Endpoint endpoint, base::Clock& clock);

// Adds each device's usable addresses to `lookup` under its id, merging with what is there.
// Devices whose id is no valid Ed25519 key, and those without any address that reads, are
// skipped; so are address texts that do not read.
void add_device_addresses_to_lookup(transport::MemoryLookup& lookup,
                                    const std::vector<proto::Device>& devices);

// The transport addresses of recorded addresses: each relay text trimmed, cut before its
// first "#" and read as a relay URL, each direct text read as a socket address; texts that do
// not read are left out.
transport::TransportAddresses transport_addresses_of(const proto::DeviceAddrs& addrs);

// The relay and direct address texts for the control plane's entry in the lookup: the
// recorded ones, unless the membership has own relays and a recorded relay is not among them
// (compared without trailing "/" and access keys); then the own relay URLs and no direct
// address, since the control plane is reached through the network's relays.
std::pair<std::vector<std::string>, std::vector<std::string>>
control_plane_lookup_addrs(const Membership& membership);

// The IPv4 addresses of `set`'s UDP addresses, without ports, ascending, each once.
std::vector<base::IpAddress> endpoint_ipv4_addresses(const transport::TransportAddresses& set);

} // namespace quorvel::mesh
