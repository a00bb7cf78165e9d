#pragma once
// Two of the session's activities while it is connected: the allowed ports of this device and
// the peer map of the private network, each kept current from its own watch of the control
// plane and taken only as far as the signed rules allow (rules/access/rules_views.h).
//
//     connect (20 s) -> Watch / WatchMap -> each list, and each change of the signed rules:
//         derive what to publish; publish it only when it differs from the last one published
//     failed or ended -> wait (0.5 s doubling to 8 s, 60 s from nine failures on, or until
//         the control-plane watch connects again) -> connect
//
// Failures are retried quietly; the session keeps the last published value meanwhile. The
// counts and the last values live as long as the activity: a new cycle publishes its first
// value again.

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/session/control_plane_watch.h"
#include "quorvel/desktop/session/session_state.h"

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/rules/keeper/rules_keeper.h"

#include "quorvel/base/clock.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace quorvel::desktop {

inline constexpr std::chrono::seconds WATCH_CONNECT_LIMIT{20};

struct BackgroundWatchSetup {
  mesh::MeshNode node;
  mesh::ControlPlaneAddress control;
  std::shared_ptr<SharedSessionState> session;
  RepaintRequest repaint;
  std::shared_ptr<mesh::RulesKeeper> keeper;
  // Counted up by the control-plane watch on every connection; ends a retry wait early.
  std::shared_ptr<ConnectionGeneration> reconnect;
};

// Run for ever; each stops at its current wait when cancelled.
boost::asio::awaitable<void> watch_allowed_ports(BackgroundWatchSetup setup);
boost::asio::awaitable<void> watch_peer_map(BackgroundWatchSetup setup);

// Waits the back-off of `attempts` failures on `clock`, or until `reconnect` counts past
// `seen`. Fails with kind Cancelled when cancelled.
boost::asio::awaitable<base::Result<void>> wait_before_retry(base::Clock& clock,
                                                             std::uint32_t attempts,
                                                             const ConnectionGeneration& reconnect,
                                                             std::uint64_t seen);

} // namespace quorvel::desktop
