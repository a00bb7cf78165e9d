#pragma once
// The network service's two tasks on its control plane, each ending with one event for the
// service's main loop:
//
//     watch_control_plane     attempt (30 s, or 6 s for the nine after a working watch broke)
//       opened  -> problem cleared; addresses sent at once and whenever they change (looked at
//                  every 5 s); a view's relays differ from control.toml -> saved, RelaysChanged;
//                  Removed -> RemovedFromNetwork
//       failed  -> NotEnrolled: RemovedFromNetwork; another refusal becomes the problem text;
//                  logged (first as info, then debug), network-change hint at most every 30 s,
//                  jittered delay, next attempt
//     wait_until_known_again  every 60 s, over a node of its own: Whoami within 30 s; any answer
//                  but a refusal -> KnownAgain
//
// Neither changes the service's state itself; what follows an event is the main loop's call.

#include "quorvel/mesh/node/membership.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/node/setup/node_runtime.h"
#include "quorvel/mesh/rules/keeper/rules_keeper.h"

#include "quorvel/proto/device.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/watch_value.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::mesh {

// What the tasks hand to the main loop; the byte is its value on the service's event channel.
enum class ControlEvent : std::uint8_t {
  RemovedFromNetwork = 0,
  KnownAgain = 1,
  RelaysChanged = 2,
};

// The control plane's last refusal on the watch, cleared when a watch opens; the status shows
// it.
using ControlProblem = base::WatchValue<std::optional<std::string>>;

inline constexpr std::string_view SERVICE_LOG_TARGET = "quorvel_network::service";
// Each "{}" is an error with its causes.
inline constexpr std::string_view NO_CONNECTION_TO_CONTROL =
    "no connection to the control plane: {}";
inline constexpr std::string_view CONTROL_DOES_NOT_KNOW_DEVICE =
    "the control plane does not know this device: {}";

inline constexpr std::chrono::seconds WATCH_ATTEMPT_LIMIT{30};
inline constexpr std::chrono::seconds QUICK_WATCH_ATTEMPT_LIMIT{6};
// Failures in a row after which attempts have the long limit again.
inline constexpr std::uint32_t QUICK_WATCH_ATTEMPTS = 10;
inline constexpr std::chrono::seconds ADDRESS_TICK{5};
inline constexpr std::chrono::seconds NETWORK_HINT_INTERVAL{30};
inline constexpr std::chrono::seconds KNOWN_AGAIN_PERIOD{60};
inline constexpr std::chrono::seconds WHOAMI_LIMIT{30};

struct ServiceWatchSetup {
  // The service's bound node; its clock paces the task.
  MeshNode node;
  crypto::EndpointId control;
  // Where the control plane is reached, as control.toml records it.
  proto::DeviceAddrs control_addrs;
  // Holds control.toml.
  std::filesystem::path state_folder;
  // The network's rules keeper for this node and `control`.
  std::shared_ptr<RulesKeeper> keeper;
  // Written by the task only.
  std::shared_ptr<ControlProblem> problem;
  // The device description of each attempt (the name with "-network", system, architecture,
  // version).
  std::function<proto::DeviceInfo()> describe;
  // Draws each delay's jitter in [0, 1); none: the system's random source.
  std::function<double()> jitter;
  // Tells the node's connectivity that the network may have changed; none: nothing to tell.
  std::function<void()> hint_network_change;
};

// Runs the watch until it has an event for the main loop and gives it: RemovedFromNetwork or
// RelaysChanged. Fails only with kind Cancelled, when stopped at a wait (the watch is closed).
boost::asio::awaitable<base::Result<ControlEvent>> watch_control_plane(ServiceWatchSetup setup);

// Asks the control plane every KNOWN_AGAIN_PERIOD, over a node of its own bound with the
// device key of `state_folder` and `membership`'s relays on `runtime`, whether it knows the
// device, and ends with KnownAgain at the first answer that is no refusal. Failed checks are
// logged at debug level only. Changes no file but a missing device key, which it creates.
// Fails only with kind Cancelled, when stopped at its wait.
boost::asio::awaitable<base::Result<ControlEvent>>
wait_until_known_again(NodeRuntime runtime, std::filesystem::path state_folder,
                       Membership membership);

} // namespace quorvel::mesh
