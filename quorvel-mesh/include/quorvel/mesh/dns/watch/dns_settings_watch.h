#pragma once
// The network's DNS settings for the private DNS resolver, kept current while the private
// network runs, and stored in the state folder so that the resolver has them at once after a
// restart and while the control plane cannot be reached.
//
// Two sources, and a fixed choice between them: while the network's rules are signed only the
// settings the signed rules carry count (with the revision their content gives), and nothing
// while the rules are known to be signed but not at hand; otherwise the control plane's watch
// on `quorvel/network/2`:
//
//     connect within 30 s --> Watch (00 00 00 01 02) --> State, State, ... (each a change)
//     keeper changes and replies --> effective value --> saved and published when it differs
//     failure: back-off 0.5, 1, 2, 4, 8, 8, 8, 8, 8 s, then 60 s; one reply starts over
//     NotEnrolled: `network_dns` deleted, the empty state published, the watch ends
//
// `network_dns` holds the control plane's 32-byte endpoint id, then the published `DnsState`,
// in the compact encoding; a file of another control plane is not used.

#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/rules/keeper/rules_keeper.h"

#include "quorvel/proto/dns_messages.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/watch_value.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace quorvel::mesh {

inline constexpr std::string_view DNS_LOG_TARGET = "quorvel_mesh::dns";
inline constexpr std::string_view NETWORK_DNS_FILE = "network_dns";
// Each "{}" is an error with its causes.
inline constexpr std::string_view WAITING_FOR_DNS_SETTINGS = "waiting for the DNS settings: {}";
inline constexpr std::string_view COULD_NOT_SAVE_DNS_SETTINGS =
    "could not save the DNS settings: {}";

// How long a connection to the control plane's DNS settings service may take.
inline constexpr std::chrono::seconds DNS_WATCH_CONNECT_LIMIT{30};

// The resolver's view of the settings: one value, replaced whole by the watch only.
using DnsSettingsChannel = base::WatchValue<proto::DnsState>;

// The bytes of `network_dns` for `state` of the control plane `control`.
base::Result<base::Bytes> network_dns_bytes(const crypto::EndpointId& control,
                                            const proto::DnsState& state);
// The state that `bytes` hold for `control`; none when they do not decode whole or belong to
// another control plane.
std::optional<proto::DnsState> read_network_dns_bytes(base::ByteView bytes,
                                                      const crypto::EndpointId& control);
// `network_dns` in `state_folder` read as above; none as well when it cannot be read.
std::optional<proto::DnsState> read_network_dns_file(const std::filesystem::path& state_folder,
                                                     const crypto::EndpointId& control);

// The value to publish: the signed rules' settings with their hashed revision while `keeper`
// holds a rules view; the empty state while it otherwise knows the rules to be signed; else
// `control_state`. Takes the keeper's lock only to copy its snapshot.
proto::DnsState effective_dns_state(const RulesKeeper& keeper,
                                    const proto::DnsState& control_state);

// What the owner of a running network keeps of the watch: the resolver's channel, holding the
// first value already, and the task that keeps it current (spawn it; stopping it stops the
// watch and closes its connection).
struct DnsSettingsWatch {
  std::shared_ptr<DnsSettingsChannel> settings;
  boost::asio::awaitable<base::Result<void>> task;
};

// Reads the stored state (when `state_folder` is given), computes the first value from it and
// `keeper` (the network's keeper of this node and `control`), and makes the task that watches
// `control` over `node`. Never fails: an unusable `network_dns` means starting from the empty
// state. The task runs until it is stopped, or ends after `NotEnrolled`; it saves and
// publishes on the executor it runs on.
DnsSettingsWatch start_network_dns_watch(MeshNode node, crypto::EndpointId control,
                                         std::optional<std::filesystem::path> state_folder,
                                         std::shared_ptr<RulesKeeper> keeper);

} // namespace quorvel::mesh
