#pragma once
// The app's long-lived watch of its control plane: one watch stream at a time, whose events
// keep the session's picture of the network current, and which reconnects by itself after a
// short, growing, randomised delay.
//
//     attempt (limit 20 s fresh or after 10 failures, else 6 s)
//       failed   -> Reconnecting (unless the membership ended), delay, attempt
//       NotEnrolled -> recheck the membership by the saved rules
//       opened   -> events: Fleet -> Connected; Removed / Refused -> recheck the membership
//                   addresses sent when they change, and looked at once a minute
//       lost     -> Reconnecting, delay, attempt
//
// It ends with true when the network's relays changed (they were saved), with false when this
// device is no member any more (control.toml removed).

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/session/session_state.h"

#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/rules/keeper/rules_keeper.h"

#include "quorvel/transport/addresses/transport_address.h"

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
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view FLEET_LOG_TARGET = "quorvel::fleet";

// "{}" is the error with its causes.
inline constexpr std::string_view CANNOT_REACH_NETWORK_FORMAT = "cannot reach the network: {}";
inline constexpr std::string_view CANNOT_REACH_NETWORK_YET_FORMAT =
    "cannot reach the network yet (no network?): {}";
inline constexpr std::string_view LOST_CONNECTION_FORMAT =
    "lost the connection to the network: {}; reconnecting";
// Seconds with one decimal, then the tries.
inline constexpr std::string_view CONNECTED_AGAIN_FORMAT =
    "connected to the network again after {:.1f} s ({} tries)";
inline constexpr std::string_view CONNECTED_TEXT = "connected to the network";

// The patient limit of an attempt, on a fresh start or after a long run of failures, and the
// quick one of the first attempts after a working watch was lost.
inline constexpr std::chrono::seconds PATIENT_ATTEMPT_LIMIT{20};
inline constexpr std::chrono::seconds QUICK_ATTEMPT_LIMIT{6};
inline constexpr std::uint32_t QUICK_ATTEMPTS = 10;
// The longest quiet time between two looks at the addresses.
inline constexpr std::chrono::seconds ADDRESS_CHECK_INTERVAL{60};
// The node is told that the network may have changed at most this often while attempts fail.
inline constexpr std::chrono::seconds NETWORK_NUDGE_EVERY{30};
// How long a device that its saved rules still list waits before asking again.
inline constexpr std::chrono::seconds MEMBERSHIP_RECHECK_WAIT{60};

// The count of opened watches; whoever watches it learns of every new connection.
using ConnectionGeneration = base::WatchValue<std::uint64_t>;

struct ControlWatchSetup {
  mesh::MeshNode node;
  crypto::EndpointId control_id;
  // Where the control plane is reached, as the membership records it.
  proto::DeviceAddrs control_addrs;
  std::filesystem::path state_folder;
  std::shared_ptr<SharedSessionState> session;
  std::shared_ptr<ConnectionGeneration> generation;
  RepaintRequest repaint;
  // The network's rules keeper: the watch's views merge with it, and it decides membership.
  std::shared_ptr<mesh::RulesKeeper> keeper;
  // Draws each delay's jitter in [0, 1].
  std::function<double()> jitter;
};

// Runs the watch (see above). Never fails; stops at its current wait when cancelled.
boost::asio::awaitable<bool> watch_control_plane(ControlWatchSetup setup);

// After the control plane refused this device: whether the saved rules still list it. Either
// way the session shows MembershipEnded; a device they no longer list loses control.toml and
// false comes at once, one they list gets true after MEMBERSHIP_RECHECK_WAIT.
boost::asio::awaitable<bool> recheck_membership(const ControlWatchSetup& setup);

// The hint that the computer has no network: the node's addresses hold no relay session.
bool node_looks_offline(const transport::TransportAddresses& addresses);

} // namespace quorvel::desktop
