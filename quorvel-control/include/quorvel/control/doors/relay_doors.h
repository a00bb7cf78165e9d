#pragma once
// The relay doors: an endpoint of the control plane on each relay that a network keeps for
// itself and the control plane does not use, so that devices which reach only their network's
// relays still reach the control plane. Every door serves the same services, with the same
// shared state, as the main endpoint, so connection slots and limits count a device's
// connections on all endpoints together.
//
//     pass   the relays in use (`list_network_own_relays`, the control plane's own relays
//            being its setting or else the default public relays) -> doors whose relay is no
//            longer used close (their router shut down DOOR_CLOSE_GRACE later) -> a door opens
//            for each relay in use without one; a failed open is tried again in every pass
//     wait   DOOR_PASS_INTERVAL, or a change of any network, whichever comes first
//
// A relay text whose access key (the part after "#") changes is another door: the old one
// closes and the new one opens in the same pass. Access keys never appear in log lines.
//
// A door has the main endpoint's id, and a relay gives an id's session to its newest
// connection: a door on one of the control plane's own relays under another name
// ("http://localhost:8080" for "http://127.0.0.1:8080") would take the session from the main
// endpoint and lose it back to it a second later, again and again. So before a relay gets a
// door, the relay is asked whether the control plane's id holds a session there; a relay
// found so is asked again after DOOR_PASS_INTERVAL, not in every pass.

#include "quorvel/control/server/control_server.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/setup/node_runtime.h"

#include "quorvel/transport/endpoint/router.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/log.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::control {

inline constexpr std::chrono::seconds DOOR_PASS_INTERVAL{60};
inline constexpr std::chrono::seconds DOOR_CLOSE_GRACE{5};

inline constexpr std::string_view DOOR_LOG_TARGET = "quorvel_control::door";
const base::log::Logger& door_logger();

// Log events; "{}" is the failure's chain.
inline constexpr std::string_view READING_DOOR_RELAYS_FAILED = "reading the networks' relays: {}";
inline constexpr std::string_view DOOR_CLOSING = "closing the door: no network uses this relay now";
inline constexpr std::string_view DOOR_OPEN_FAILED = "cannot open a door: {}";
inline constexpr std::string_view DOOR_OPEN = "door open for the networks on this relay";
inline constexpr std::string_view DOOR_NOT_NEEDED =
    "no door: the control plane is on this relay already, under another name";

// `relays` as log lines show them: each without its access key, joined by ", ".
std::string door_relays_text(std::span<const std::string> relays);

// An open door; `close` shuts its router down and closes its endpoint.
struct Door {
  std::function<boost::asio::awaitable<void>()> close;
};

// Opens a door whose only relay is the one of `relays`.
using DoorOpener =
    std::function<boost::asio::awaitable<base::Result<Door>>(std::vector<std::string> relays)>;

// Whether the control plane's id holds a session on the relay of a relay text now. A failure
// counts as no: the door's open then says what is wrong.
using DoorPresence = std::function<boost::asio::awaitable<base::Result<bool>>(std::string relay)>;

// The parts of the running control plane that the relay doors use.
struct RelayDoorsParts {
  ServedStore store;
  base::Clock& clock;
  std::shared_ptr<LiveNetwork> live;
};

struct RelayDoorsSetup {
  RelayDoorsParts parts;
  DoorOpener open;
  // The connectivity layer's default public relays, as relay texts.
  std::vector<std::string> default_relays;
  // Null: every relay in use gets a door.
  DoorPresence present;
};

// The door task (see above); runs until it is stopped, or the change broadcast closes, and then
// closes every door it holds.
boost::asio::awaitable<base::Result<void>> run_relay_doors(RelayDoorsSetup setup);

// The opener of a running control plane: an endpoint of `key` serving `protocols`, bound with
// the door's relays only and no fallback, and a router of `routes` on it. `key` must outlive
// every door.
DoorOpener mesh_door_opener(mesh::NodeRuntime runtime, std::vector<std::string> protocols,
                            std::vector<transport::ProtocolRoute> routes,
                            const mesh::DeviceKey& key);

// Asks a relay, under a key of its own, whether `key`'s id holds a session there.
DoorPresence mesh_door_presence(mesh::NodeRuntime runtime, const mesh::DeviceKey& key);

// The default public relays of `runtime` as relay texts.
std::vector<std::string> default_relay_texts(const mesh::NodeRuntime& runtime);

} // namespace quorvel::control
