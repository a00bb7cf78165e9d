/*
 * Keeps this computer's membership in a network running as one coroutine on a strand.
 * NetworkSession reads control.toml when constructed and resumes a stored membership, while
 * enter_session starts from the outcome of a join; both end up in run_session_loop. Each cycle of
 * that loop takes the node from the slot, opens a rules keeper and runs six jobs side by side, and
 * the first to finish decides whether the session ends or another cycle begins, perhaps on a newly
 * bound node. Progress reaches the view through the shared session state followed by a repaint.
 * SessionTask owns the running coroutine and stops it by cancellation.
 */
#include "quorvel/desktop/session/network_session.h"

#include "fleet_log.h"

#include "quorvel/desktop/session/admin_duties.h"
#include "quorvel/desktop/session/background_watches.h"
#include "quorvel/desktop/session/control_plane_watch.h"
#include "quorvel/desktop/session/service_ticket.h"

#include "quorvel/mesh/node/member_node.h"
#include "quorvel/mesh/node/membership.h"
#include "quorvel/mesh/rules/client/rules_sync_task.h"
#include "quorvel/mesh/rules/keeper/rules_keepers.h"

#include "quorvel/proto/protocol_ids.h"

#include "quorvel/base/runtime.h"
#include "quorvel/base/stop_request.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <variant>

namespace quorvel::desktop {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// The callback may be unset, so the code here calls it through this check.
void repaint(const SessionContext& session) {
  if (session.repaint) {
    session.repaint();
  }
}

// Runs detached from rebind_node, so it takes the endpoint by value to keep it in its own frame.
// The clock is only borrowed and must outlive the close.
asio::awaitable<base::Result<void>> close_previous_node(transport::Endpoint endpoint,
                                                        base::Clock* clock) {
  auto closing = mesh::close_mesh_endpoint(std::move(endpoint), *clock);
  co_await std::move(closing);
  co_return base::ok();
}

// Binds the node of the membership now in control.toml (none: without network relays), with
// `current`'s runtime.
asio::awaitable<base::Result<mesh::MeshNode>> bind_for_membership(const SessionContext& session,
                                                                  const mesh::MeshNode& current) {
  // A control.toml that fails to load counts as no membership: the bind goes ahead with a null
  // pointer, and only a bind error reaches the caller.
  base::Result<std::optional<mesh::Membership>> loaded =
      mesh::load_control_toml(session.state_folder);
  std::optional<mesh::Membership> membership;
  if (loaded) {
    membership = std::move(*loaded);
  }
  // The pointer leads into this coroutine's frame, which stays alive because the bind is awaited
  // here.
  auto binding = mesh::bind_member_node(current.runtime, app_node_protocols(), *session.key,
                                        membership ? &*membership : nullptr);
  co_return co_await std::move(binding);
}

// MembershipEnded and Stopped leave the session loop; RelaysChanged and Wake lead to another
// cycle.
enum class CycleEnd { MembershipEnded, RelaysChanged, Wake, Stopped };

} // namespace

std::vector<std::string> app_node_protocols() {
  return {std::string(proto::UPGRADE_PROTOCOL)};
}

// Hands out a node by value, so a cycle keeps the one it started with even if replace swaps the
// slot meanwhile.
mesh::MeshNode NodeSlot::get() const {
  return cell_.current().value;
}

// The swap leaves the former node in the parameter, which is returned so that the caller can close
// it.
mesh::MeshNode NodeSlot::replace(mesh::MeshNode node) {
  cell_.update([&](mesh::MeshNode& held) {
    std::swap(held, node);
    return true;
  });
  return node;
}

// Detects sleep by comparing wall time around a short wait. If the interval were 10 s and the jump
// 60 s, readings of 12:00:00 and 12:00:10 would go round again, while 12:00:00 and 12:20:00 would
// return true. False means that the wait itself failed, which the session loop takes as a stop.
asio::awaitable<bool> watch_for_wake(base::Clock& clock) {
  for (;;) {
    const auto before = clock.wall_now();
    auto sleeping = clock.wait_for(WAKE_CHECK_INTERVAL);
    if (base::Result<void> slept = co_await std::move(sleeping); !slept) {
      co_return false;
    }
    const auto after = clock.wall_now();
    // Testing the order first keeps a wall clock that was set back during the wait from counting
    // as a wake.
    if (after > before && after - before > WAKE_JUMP) {
      co_return true;
    }
  }
}

// The network's rules sync task for this cycle: it keeps the keeper in step with the control
// plane (new versions, and the claims of devices that joined, which gate the views and which
// the admin duties take in). Should it end by itself (the control plane and the kept rules both
// no longer count this device), the watches tell the session so; until then this waits.
asio::awaitable<void> follow_rules(mesh::RulesAsker asker) {
  // Bound before the asker is moved away; the reference is to the clock itself, not to the asker,
  // so it stays usable below.
  base::Clock& clock = *asker.node.runtime.clock;
  auto following = mesh::run_rules_sync_task(std::move(asker));
  co_await std::move(following);
  // The task ends on the cycle's stop too; a wait begun after that stop would never hear it.
  if (co_await base::stop_was_requested()) {
    co_return;
  }
  // Returning would complete the group in run_session_loop, which reads the end of this job as a
  // stop and leaves the session. So it idles, one day at a time, until a wait fails.
  for (;;) {
    auto waiting = clock.wait_for(std::chrono::hours(24));
    if (base::Result<void> waited = co_await std::move(waiting); !waited) {
      co_return;
    }
  }
}

asio::awaitable<void> run_session_loop(SessionContext session, crypto::EndpointId control_id,
                                       std::shared_ptr<std::atomic<bool>> new_network_flag) {
  for (;;) {
    // Read anew in each cycle, since the relay branch below or rebind_node may have put another
    // node in the slot.
    const mesh::MeshNode node = session.node_handle->get();
    auto opening = mesh::open_rules_keeper(node.endpoint.id(), control_id, *session.keeper_files,
                                           session.state_folder);
    std::shared_ptr<mesh::RulesKeeper> keeper = co_await std::move(opening);
    // The membership as it stands now: a relay change may have rewritten it.
    proto::DeviceAddrs control_addrs;
    // If loading fails or there is no membership, the addresses stay empty and the cycle starts
    // with the control id alone.
    if (auto membership = mesh::load_control_toml(session.state_folder);
        membership && *membership) {
      control_addrs = (*membership)->control_addrs;
    }
    // Made afresh for each cycle: the control-plane watch counts its connections on it, and
    // the other watches retry at once when it does.
    auto generation = std::make_shared<ConnectionGeneration>(0);
    ControlWatchSetup watch{node,          control_id, control_addrs,   session.state_folder,
                            session.state, generation, session.repaint, keeper,
                            session.jitter};
    BackgroundWatchSetup background{
        node,          mesh::ControlPlaneAddress{control_id, control_addrs},
        session.state, session.repaint,
        keeper,        generation};
    AdminDutiesSetup duties{
        .asker = {node, session.key, mesh::ControlPlaneAddress{control_id, control_addrs}, keeper},
        .repaint = session.repaint,
        .new_network_flag = new_network_flag,
        .state_folder = session.state_folder,
        .ask_https = {},
    };
    // Copied here because duties is moved into its own coroutine a few lines below.
    mesh::RulesAsker rules_asker = duties.asker;
    // These calls only create suspended coroutines; they start together at the co_await. The
    // background setup is moved in the last call that uses it, so watch_peer_map has to stay after
    // watch_allowed_ports.
    auto watching = watch_control_plane(std::move(watch));
    auto watching_ports = watch_allowed_ports(background);
    auto watching_map = watch_peer_map(std::move(background));
    auto administering = run_admin_duties(std::move(duties));
    auto following = follow_rules(std::move(rules_asker));
    auto waking = watch_for_wake(*node.runtime.clock);
    // The variant's index follows the order of the operands: 0 is the control-plane watch and 5
    // the wake watch, so reordering them means changing the tests below. When one finishes, the
    // others are cancelled and awaited, so no job of this cycle is still running when the node is
    // replaced.
    std::variant<bool, std::monostate, std::monostate, std::monostate, std::monostate, bool> ended =
        co_await (std::move(watching) || std::move(watching_ports) || std::move(watching_map) ||
                  std::move(administering) || std::move(following) || std::move(waking));
    // The other watches end only when the session stops (the node closes, the task is
    // aborted), and so does the wake watch's wait: that is no wake.
    CycleEnd end = CycleEnd::Stopped;
    // The control-plane watch returns true for changed relays and false for an ended membership.
    // Index 5 holding false, or an index from 1 to 4, leaves the end as Stopped.
    if (ended.index() == 0) {
      end = std::get<0>(ended) ? CycleEnd::RelaysChanged : CycleEnd::MembershipEnded;
    } else if (ended.index() == 5 && std::get<5>(ended)) {
      end = CycleEnd::Wake;
    }
    switch (end) {
    case CycleEnd::MembershipEnded:
    case CycleEnd::Stopped:
      co_return;
    case CycleEnd::Wake: {
      detail::fleet_logger().info(COMPUTER_WAS_ASLEEP_TEXT);
      // The paths of before the sleep are probed again; a new cycle opens a new watch.
      auto nudging = node.endpoint.network_changed();
      co_await std::move(nudging);
      break;
    }
    case CycleEnd::RelaysChanged: {
      detail::fleet_logger().info(NETWORK_CHANGED_RELAYS_TEXT);
      // The new node is bound before the old one is given up, so a failed bind leaves the slot as
      // it was.
      auto binding = bind_for_membership(session, node);
      base::Result<mesh::MeshNode> bound = co_await std::move(binding);
      if (!bound) {
        detail::fleet_logger().warn(CANNOT_USE_NEW_RELAYS_FORMAT, bound.error());
        // The pause keeps repeated failures from spinning the loop; the next cycle then runs on
        // the node still in the slot.
        auto waiting = node.runtime.clock->wait_for(REBIND_RETRY_WAIT);
        (void)co_await std::move(waiting);
        break;
      }
      // Swapped before closing, so that get() stops handing out the old node before its endpoint
      // goes down.
      mesh::MeshNode previous = session.node_handle->replace(std::move(*bound));
      auto closing = mesh::close_mesh_endpoint(previous.endpoint, *previous.runtime.clock);
      co_await std::move(closing);
      break;
    }
    }
    // The breaks above leave only the switch, so a wake or a relay change passes here on its way
    // to the next cycle.
    repaint(session);
  }
}

// Passes a null flag instead of the context's new_network_flag, so the admin duties of a resumed
// membership have none to work with; enter_session passes the real one.
asio::awaitable<void> resume_membership(SessionContext session, crypto::EndpointId control_id) {
  auto running = run_session_loop(std::move(session), control_id, nullptr);
  co_await std::move(running);
}

// Binds with the relays given by the caller instead of those in control.toml. The session is held
// by reference and must live until this coroutine finishes. On an error the slot keeps its node.
asio::awaitable<base::Result<mesh::MeshNode>> rebind_node(const SessionContext& session,
                                                          std::vector<std::string> relays) {
  const mesh::MeshNode current = session.node_handle->get();
  auto binding = mesh::bind_mesh_endpoint(current.runtime, app_node_protocols(), std::nullopt,
                                          std::move(relays), {}, *session.key, /*pq_only=*/false);
  base::Result<mesh::MeshNode> bound = co_await std::move(binding);
  if (!bound) {
    co_return std::move(bound.error());
  }
  // Copied into the slot, because the same node is also returned to the caller.
  mesh::MeshNode previous = session.node_handle->replace(*bound);
  // Closed in the background so that the caller need not wait for it; the result is dropped.
  base::spawn(previous.runtime.executor, "closing the previous node",
              close_previous_node(previous.endpoint, previous.runtime.clock),
              [](base::Result<void>) {});
  co_return std::move(*bound);
}

// A failed join publishes its reason and never enters the loop. After a successful one the names
// and the control id are published first, so the view has them before any connection is made.
asio::awaitable<void> enter_session(SessionContext session, base::Result<JoinedNetwork> outcome,
                                    crypto::EndpointId control) {
  if (!outcome) {
    session.state->publish_join_failed(outcome.error(), session.state_folder);
    repaint(session);
    co_return;
  }
  session.state->publish_connecting(std::move(outcome->network), std::move(outcome->device),
                                    control);
  repaint(session);
  // Taken out beforehand: arguments are evaluated in no fixed order, so reading the flag in the
  // same call that moves the session could find it empty.
  std::shared_ptr<std::atomic<bool>> flag = session.new_network_flag;
  auto running = run_session_loop(std::move(session), control, std::move(flag));
  co_await std::move(running);
}

std::pair<SessionState, std::optional<crypto::EndpointId>>
initial_session_state(const std::filesystem::path& state_folder) {
  SessionState state;
  base::Result<std::optional<mesh::Membership>> loaded = mesh::load_control_toml(state_folder);
  // A load error and an absent membership both give NotInNetwork, and the empty id tells the
  // constructor to start no task.
  if (!loaded || !*loaded) {
    state.phase = SessionPhase{SessionPhase::NotInNetwork{}};
    state.rules_file_present = signed_rules_file_exists(state_folder);
    return {std::move(state), std::nullopt};
  }
  const mesh::Membership& membership = **loaded;
  state.phase = SessionPhase{SessionPhase::Connecting{}};
  state.network_name = membership.network;
  state.device_name = membership.name;
  std::optional<crypto::EndpointId> control;
  if (base::Result<crypto::EndpointId> id = mesh::parse_endpoint_id(membership.control); id) {
    control = *id;
  }
  state.control_id = control;
  return {std::move(state), control};
}

// Held jointly by the SessionTask and the handlers it creates, so the signal and the strand
// outlive the SessionTask while its coroutine is still unwinding.
struct SessionTask::Shared {
  explicit Shared(asio::any_io_executor executor) : strand(asio::make_strand(executor)) {}
  asio::strand<asio::any_io_executor> strand;
  // Emitted only on the strand.
  asio::cancellation_signal signal;
  // Atomic because ended() may read it from outside the strand.
  std::atomic<bool> ended{false};
};

// The completion handler holds a reference to the shared part for as long as the coroutine runs.
// An exception that escapes the task is dropped, and the task simply counts as ended.
SessionTask::SessionTask(asio::any_io_executor executor, asio::awaitable<void> task)
    : shared_(std::make_shared<Shared>(std::move(executor))) {
  asio::co_spawn(
      shared_->strand, std::move(task),
      asio::bind_cancellation_slot(shared_->signal.slot(), [shared = shared_](std::exception_ptr) {
        shared->ended = true;
      }));
}

// Only requests the stop; the coroutine may still be running for a moment after this returns.
SessionTask::~SessionTask() {
  abort();
}

// Can be called from any thread and more than once: the emit is posted to the strand the coroutine
// runs on, since a cancellation signal is not thread-safe. Terminal is the kind that a spawned
// coroutine reacts to by default.
void SessionTask::abort() {
  asio::post(shared_->strand, [shared = shared_] {
    if (!shared->ended) {
      shared->signal.emit(asio::cancellation_type::terminal);
    }
  });
}

bool SessionTask::ended() const {
  return shared_->ended;
}

NetworkSession::NetworkSession(asio::any_io_executor executor, SessionContext context)
    : executor_(std::move(executor)), context_(std::move(context)) {
  auto [state, control] = initial_session_state(context_.state_folder);
  // Must be set before the task is created below, because the task gets its own copy of the
  // context.
  context_.state = std::make_shared<SharedSessionState>(std::move(state));
  if (!context_.new_network_flag) {
    context_.new_network_flag = std::make_shared<std::atomic<bool>>(false);
  }
  // An unusable ticket is logged and leaves service_ticket_ unset; it does not prevent the session
  // from starting.
  if (base::Result<std::optional<proto::JoinTicket>> ticket = read_service_ticket(); ticket) {
    service_ticket_ = std::move(*ticket);
  } else {
    detail::fleet_logger().warn("{}", ticket.error());
  }
  if (control) {
    task_ = std::make_unique<SessionTask>(executor_, resume_membership(context_, *control));
  }
}

// The new task has not run any code yet when it arrives here, since it starts only once spawned.
// The old one is asked to stop but not waited for.
void NetworkSession::replace_session_task(asio::awaitable<void> task) {
  abort_session_task();
  task_ = std::make_unique<SessionTask>(executor_, std::move(task));
}

void NetworkSession::abort_session_task() {
  if (task_) {
    task_->abort();
    task_.reset();
  }
}

} // namespace quorvel::desktop
