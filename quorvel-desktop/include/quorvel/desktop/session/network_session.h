#pragma once
// The app's network session: the one session task at a time (resuming the saved membership at
// start, or a join), and the run loop it ends in while this computer is a member.
//
//     start_network_session --membership saved--> resume_membership --> run_session_loop
//     a join task --> rebind_node ... enter_session --> Connecting --> run_session_loop
//
// The run loop works in cycles. Each takes the current node and the network's rules keeper and
// waits on the session's activities (the control-plane watch, the allowed ports and peer map
// watches, the admin duties, the wake watch) until one ends:
// the watch when the membership ended (the loop returns) or the relays changed (the node is
// bound again through them), the wake watch when the computer slept.

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/session/session_state.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/proto/device.h"
#include "quorvel/proto/signed_rules.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/watch_value.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view COMPUTER_WAS_ASLEEP_TEXT =
    "the computer was asleep; connecting to the network again";
inline constexpr std::string_view NETWORK_CHANGED_RELAYS_TEXT =
    "the network changed its relays; connecting through them";
// "{}" is the error with its causes.
inline constexpr std::string_view CANNOT_USE_NEW_RELAYS_FORMAT =
    "cannot use the network's new relays: {}";
// The pause after a failed rebind, before the next cycle with the old node.
inline constexpr std::chrono::seconds REBIND_RETRY_WAIT{60};
// One sleep of the wake watch, and the jump of the wall clock across it that counts as a wake.
inline constexpr std::chrono::seconds WAKE_CHECK_INTERVAL{5};
inline constexpr std::chrono::seconds WAKE_JUMP{35};

// The protocols the app's node serves, whichever way it is bound: other devices' questions about
// the app's update.
std::vector<std::string> app_node_protocols();

// The node the app works through now; a rebind replaces it whole.
class NodeSlot {
public:
  explicit NodeSlot(mesh::MeshNode node) : cell_(std::move(node)) {}
  mesh::MeshNode get() const;
  // Puts `node` in and gives the node it replaced.
  mesh::MeshNode replace(mesh::MeshNode node);

private:
  base::WatchValue<mesh::MeshNode> cell_;
};

// What every session task shares.
struct SessionContext {
  std::filesystem::path state_folder;
  std::shared_ptr<NodeSlot> node_handle;
  std::shared_ptr<SharedSessionState> state;
  RepaintRequest repaint;
  // This device's key, with which a node is bound again.
  std::shared_ptr<const mesh::DeviceKey> key;
  // The rules keepers' file work; it must live as long as the process.
  boost::asio::thread_pool* keeper_files = nullptr;
  // Set once the session turned signed rules on for a network it just made.
  std::shared_ptr<std::atomic<bool>> new_network_flag;
  // Draws the watch's delay jitter; none: the system's random source.
  std::function<double()> jitter;
};

// Runs the session's cycles until the membership ends (see above). `new_network_flag` is
// present right after a join, for the admin duties' new-network check.
boost::asio::awaitable<void> run_session_loop(SessionContext session, crypto::EndpointId control_id,
                                              std::shared_ptr<std::atomic<bool>> new_network_flag);

// The session task at start with a saved membership: the run loop.
boost::asio::awaitable<void> resume_membership(SessionContext session,
                                               crypto::EndpointId control_id);

// Binds a fresh node through `relays` (relay entries) with the current node's runtime and puts
// it in the slot; the node it replaced is closed in the background. A failed bind changes
// nothing.
boost::asio::awaitable<base::Result<mesh::MeshNode>> rebind_node(const SessionContext& session,
                                                                 std::vector<std::string> relays);

// What a join ended with: the network's name and this device's record, or the failure.
struct JoinedNetwork {
  std::string network;
  proto::Device device;
};

// Shows a join's outcome: JoinFailed with the failure, else Connecting and the run loop with
// the control plane `control`, until it ends; the admin duties then check whether the network
// is new.
boost::asio::awaitable<void> enter_session(SessionContext session,
                                           base::Result<JoinedNetwork> outcome,
                                           crypto::EndpointId control);

// Waits until the wall clock moved more than WAKE_JUMP across one WAKE_CHECK_INTERVAL of the
// monotonic clock (true); a wall clock set back never counts. False when a wait failed, as it
// does when the runtime stops: that is no wake.
boost::asio::awaitable<bool> watch_for_wake(base::Clock& clock);

// The first state, read from the membership in `state_folder`, and the control plane to
// resume with: none without a membership or when its id does not read.
std::pair<SessionState, std::optional<crypto::EndpointId>>
initial_session_state(const std::filesystem::path& state_folder);

// The running session task, at most one; aborting it stops it at its current wait.
class SessionTask {
public:
  SessionTask(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task);
  SessionTask(const SessionTask&) = delete;
  SessionTask& operator=(const SessionTask&) = delete;
  ~SessionTask();

  void abort();
  bool ended() const;

private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The app's handle on its session, made once at start.
class NetworkSession {
public:
  // Builds the first state from `context.state_folder`, reads the service ticket (a ticket
  // that does not read is logged and left out) and, with a membership whose control plane id
  // reads, spawns resume_membership on `executor`.
  NetworkSession(boost::asio::any_io_executor executor, SessionContext context);

  SessionState snapshot() const { return context_.state->snapshot(); }
  const std::optional<proto::JoinTicket>& service_ticket() const { return service_ticket_; }
  void set_service_ticket(std::optional<proto::JoinTicket> ticket) {
    service_ticket_ = std::move(ticket);
  }
  const SessionContext& context() const { return context_; }
  bool has_session_task() const { return task_ && !task_->ended(); }
  // Aborts the running session task and starts `task` in its place.
  void replace_session_task(boost::asio::awaitable<void> task);
  void abort_session_task();

private:
  boost::asio::any_io_executor executor_;
  SessionContext context_;
  std::unique_ptr<SessionTask> task_;
  std::optional<proto::JoinTicket> service_ticket_;
};

} // namespace quorvel::desktop
