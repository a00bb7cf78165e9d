#pragma once
// The network service's one shared state, and the lock that serialises every change to it.
//
// Pipe questions (from their effect until their answer is built) and the run's start and end
// hold `lock` for their whole work, across their waits; nothing holds it while reading or
// writing the pipe. The settings are change-notifying values: written under the lock, after
// their file was written, and read by their watchers without it.
//
// One wait is left out: a join asks the control plane without the lock, so that `Status` and
// the settings are answered meanwhile. It marks itself in `joining` under the lock first and
// clears the mark under the lock when it has put its result in place; what would stop, start
// or change the membership takes the lock with `take_lock_between_joins` and so waits for the
// join's end.

#include "quorvel/network/command_line/network_command_line.h"
#include "quorvel/network/engine/engine_loop.h"
#include "quorvel/network/settings/exit_settings.h"
#include "quorvel/network/settings/marker_files.h"

#include "quorvel/mesh/control_client/service_control_watch.h"
#include "quorvel/mesh/node/member_node.h"
#include "quorvel/mesh/node/membership.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/node/setup/node_runtime.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/permits.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/watch_value.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::network {

// The running private network: its node, bound with the service's device key, and the tasks
// that belong to it.
struct RunningNetwork {
  mesh::MeshNode node;
  // The control plane's last refusal on its watch; none while the watch is open.
  std::shared_ptr<mesh::ControlProblem> control_problem;
  // The rules sync task and the network's other tasks; stopped when the network goes off.
  std::unique_ptr<base::StopSource> tasks;
  // The packet engine; stopped before the node closes.
  std::optional<EngineHandle> engine;
};

// What the control-plane watch and the recheck ask of the service; the event loop acts on
// it under the lock.
using mesh::ControlEvent;

// Bounded: a sender waits while EVENT_ROOM events are queued.
using ControlEvents =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ControlEvent)>;
inline constexpr std::size_t EVENT_ROOM = 4;

// Where the service's work runs; each outlives the service's state.
struct ServiceRuntime {
  boost::asio::any_io_executor executor;
  boost::asio::thread_pool* blocking = nullptr;
  base::Clock* clock = &base::SystemClock::instance();
  // Where the private network's endpoint runs, when not on `executor`: the service runs it on
  // a loop of its own, so that the packets' QUIC work and the engine's share no thread.
  boost::asio::any_io_executor endpoint;
};

struct ServiceState {
  RunOptions options;
  ServiceRuntime runtime;
  std::optional<mesh::Membership> membership;
  std::optional<RunningNetwork> network;
  // What the status shows as the private network's problem: the failure of the last start.
  std::optional<std::string> problem;
  std::shared_ptr<base::WatchValue<bool>> own_names;
  std::shared_ptr<base::WatchValue<SubnetsChoice>> subnets;
  std::shared_ptr<base::WatchValue<ExitSettings>> exit;
  std::shared_ptr<base::WatchValue<bool>> trust_https;
  std::shared_ptr<base::WatchValue<bool>> strict_subnets;
  // The sending end of the event channel, cloned into every task that reports an event.
  std::shared_ptr<ControlEvents> events;
  // The wait until the control plane knows this device again after a removal that the signed
  // rules did not confirm; none while no such wait runs.
  std::unique_ptr<base::StopSource> recheck;
  // The person wants the private network on: the marker `off` is absent.
  bool wanted_on = true;
  // A join is under way and talks to its control plane without the lock; the private network
  // is off meanwhile and `membership` is still the old one.
  std::shared_ptr<base::WatchValue<bool>> joining;
};

// The state with its lock (one permit, waiters served in turn).
struct SharedService {
  std::shared_ptr<base::Permits> lock;
  ServiceState state;
};

// The lock, taken at once when it is free.
boost::asio::awaitable<base::Result<base::Permit>> take_lock(SharedService& service);

// The lock at a moment when no join is under way: while one is, the lock is given back and
// taken again after the join's end. Fails with kind Cancelled when cancelled first.
boost::asio::awaitable<base::Result<base::Permit>> take_lock_between_joins(SharedService& service);

// The node's runtime on the service's threads and clock.
mesh::NodeRuntime node_runtime_of(const ServiceRuntime& runtime);

// Reads the settings of `options.state_dir` into a state without membership or network.
ServiceState read_service_state(RunOptions options, ServiceRuntime runtime);

} // namespace quorvel::network
