#pragma once
// The map of the network for the packet code, kept current from the control plane's `WatchMap`
// under the signed rules, and saved in the state folder as `network_map` so that a restart
// begins from the last map before the control plane answers.
//
//     connect within 30 s --> WatchMap(serving) --> map, map, ... (each seen under the rules)
//     a map that differs from the last of its watch: saved when it differs from the
//       published one, then published as live (an equal one too: readers learn it is live)
//     `serving` changes: a new watch at once, without a log line or a back-off
//     the rules change: the published map seen again under them, also while backing off
//     failure: not live any more; back-off 0.5, 1, 2, 4, 8, 8, 8, 8, 8 s, then 60 s; a map
//       starts the count over
//     NotEnrolled: `network_map` deleted, (no map, not live, not enrolled) published; tried
//       again every 60 s while the rules still list this device, else the watch ends and
//       closes the channel

#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/rules/keeper/rules_keeper.h"

#include "quorvel/proto/peer_map.h"

#include "quorvel/crypto/endpoint_id.h"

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

inline constexpr std::string_view NETWORK_MAP_LOG_TARGET = "quorvel_mesh::network_map";
// Each "{}" is an error with its causes.
inline constexpr std::string_view WAITING_FOR_NETWORK_MAP =
    "waiting for the map of the network: {}";
inline constexpr std::string_view COULD_NOT_SAVE_NETWORK_MAP =
    "could not save the map of the network: {}";
// Why a watch ended when the owner of `serving` went away.
inline constexpr std::string_view SERVING_NOT_SAID =
    "saying whether programs can reach this device";

inline constexpr std::chrono::seconds MAP_WATCH_CONNECT_LIMIT{30};
// The pause between attempts while the control plane says this device is not enrolled and the
// signed rules still list it.
inline constexpr std::chrono::seconds NOT_ENROLLED_PAUSE{60};

struct NetworkMapState {
  // The last map published, as this device may see it under the signed rules.
  std::optional<proto::PeerMap> peer_map;
  // The map came on the watch that is open now.
  bool live = false;
  // The control plane refused the watch: this device is not enrolled.
  bool not_enrolled = false;
  friend bool operator==(const NetworkMapState&, const NetworkMapState&) = default;
};

// One writer, the watch's task.
using NetworkMapChannel = base::WatchValue<NetworkMapState>;

// Sees the published map again under `keeper`'s rules for `me` at `now` (milliseconds since
// 1970) and stores it when it changed; false, waking nobody, when there is no map or it stays
// the same.
bool recheck_published_map(NetworkMapChannel& channel, const RulesKeeper& keeper,
                           const crypto::EndpointId& me, std::uint64_t now);

// What the starter keeps: the channel, holding the first value already, and the task that
// keeps it current (spawn it; stopping it stops the watch and closes its connection).
struct NetworkMapWatch {
  std::shared_ptr<NetworkMapChannel> map;
  boost::asio::awaitable<base::Result<void>> task;
};

// Reads the map saved for `control` (when `state_folder` is given) and sees it under the rules
// of `keeper` (this device's keeper for that control plane) for the first value, and makes the
// task that watches `control` over `node`. `serving` says whether this device serves the
// network now, and goes with every `WatchMap`; without it the watch says false. Never fails.
NetworkMapWatch start_network_map_watch(MeshNode node, ControlPlaneAddress control,
                                        std::shared_ptr<const base::WatchValue<bool>> serving,
                                        std::optional<std::filesystem::path> state_folder,
                                        std::shared_ptr<RulesKeeper> keeper);

} // namespace quorvel::mesh
