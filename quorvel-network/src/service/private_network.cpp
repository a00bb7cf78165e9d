#include "quorvel/network/service/private_network.h"

#include "quorvel/network/service/kill_switch.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/relays/host_names.h"
#include "quorvel/mesh/rules/client/rules_tasks.h"

#include "quorvel/base/log.h"

#include <chrono>

namespace quorvel::network {
namespace {

// How long the network's tasks get to end when it goes off.
constexpr std::chrono::seconds TASKS_STOP_GRACE{2};

// The steps of a start that can fail. What it started is stopped again when a later step
// fails, so that a failed start leaves nothing running.
boost::asio::awaitable<base::Result<RunningNetwork>> start_network(ServiceState& state) {
  const std::filesystem::path dir = state.options.state_dir;
  const mesh::Membership membership = *state.membership;
  // Work for the pool is named first: g++ 12 destroys a temporary argument of a coroutine
  // twice when it is made inside a co_await expression.
  auto load_key = [dir] {
    return mesh::load_or_create_device_key(dir);
  };
  base::Result<mesh::DeviceKey> key =
      co_await base::run_blocking(*state.runtime.blocking, std::move(load_key));
  if (!key) {
    co_return std::move(key.error());
  }
  auto shared_key = std::make_shared<const mesh::DeviceKey>(std::move(*key));
  auto control_id = mesh::parse_endpoint_id(membership.control);
  if (!control_id) {
    co_return std::move(control_id.error());
  }
  auto load_relay_addresses = [dir] {
    mesh::load_kept_addresses(dir / mesh::KEPT_ADDRESSES_FILE);
  };
  co_await base::run_blocking(*state.runtime.blocking, std::move(load_relay_addresses));
  std::vector<std::string> no_protocols;
  auto node = co_await mesh::bind_member_node(node_runtime_of(state.runtime),
                                              std::move(no_protocols), *shared_key, &membership);
  if (!node) {
    co_return std::move(node.error());
  }
  RunningNetwork running{*node, std::make_shared<mesh::ControlProblem>(),
                         std::make_unique<base::StopSource>(state.runtime.executor)};
  mesh::RulesSession session{*node, shared_key};
  mesh::ControlPlaneAddress control{*control_id, membership.control_addrs};
  (void)co_await mesh::start_rules_sync(std::move(session), std::move(control), dir,
                                        *state.runtime.blocking, *running.tasks);
  // The packet engine would start here, with the TLS settings of the resolver's HTTPS and the
  // five settings' values; it is not in this build.
  (void)co_await running.tasks->stop(*state.runtime.clock, TASKS_STOP_GRACE);
  co_await mesh::close_mesh_endpoint(running.node.endpoint, *state.runtime.clock);
  co_return base::Error(std::string(PACKET_ENGINE_NOT_IN_THIS_BUILD));
}

} // namespace

const base::log::Logger& service_log() {
  static const base::log::Logger logger{std::string(SERVICE_LOG_TARGET)};
  return logger;
}

boost::asio::awaitable<base::Result<void>> set_private_network(ServiceState& state, bool on) {
  if (!on) {
    co_await kill_switch_off(state);
  }
  if (auto marked = set_marker_file(state.options.state_dir, OFF_MARKER, !on); !marked) {
    co_return marked;
  }
  state.wanted_on = on;
  co_await private_network_on(state);
  co_return base::Result<void>();
}

boost::asio::awaitable<void> abort_recheck(ServiceState& state) {
  if (!state.recheck) {
    co_return;
  }
  std::unique_ptr<base::StopSource> recheck = std::move(state.recheck);
  (void)co_await recheck->stop(*state.runtime.clock, TASKS_STOP_GRACE);
}

boost::asio::awaitable<void> private_network_on(ServiceState& state) {
  co_await abort_recheck(state);
  if (!state.membership || !state.wanted_on) {
    co_await private_network_off(state);
    co_return;
  }
  if (state.network) {
    co_return;
  }
  base::Result<RunningNetwork> started = co_await start_network(state);
  if (!started) {
    const std::string text = started.error().chain_text();
    service_log().warn("{}", text);
    state.problem = text;
    co_return;
  }
  service_log().with("network", state.membership->network).info("{}", NETWORK_IS_ON);
  state.network = std::move(*started);
  state.problem.reset();
}

boost::asio::awaitable<void> private_network_off(ServiceState& state) {
  if (!state.network) {
    co_return;
  }
  RunningNetwork running = std::move(*state.network);
  state.network.reset();
  co_await mesh::close_mesh_endpoint(running.node.endpoint, *state.runtime.clock);
  service_log().info("{}", NETWORK_IS_OFF);
  (void)co_await running.tasks->stop(*state.runtime.clock, TASKS_STOP_GRACE);
}

} // namespace quorvel::network
