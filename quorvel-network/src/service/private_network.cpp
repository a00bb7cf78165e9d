#include "quorvel/network/service/private_network.h"

#include "quorvel/network/service/kill_switch.h"

#include "quorvel/network/engine/peer_connection.h"
#include "quorvel/network/names/resolver_shared.h"
#include "quorvel/network/upstream/upstream_state.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/network_map_file.h"
#include "quorvel/mesh/relays/host_names.h"
#include "quorvel/mesh/rules/client/rules_tasks.h"
#include "quorvel/mesh/upstream/upstream_tls.h"

#include "quorvel/base/log.h"

#include <chrono>

namespace quorvel::network {
namespace {

// How long the network's tasks get to end when it goes off.
constexpr std::chrono::seconds TASKS_STOP_GRACE{2};

// The packet engine over the started node. The network map is the one saved for this network
// until the control plane's map watch keeps it current.
EngineHandle start_engine(ServiceState& state, const mesh::MeshNode& node,
                          std::shared_ptr<const mesh::DeviceKey> key,
                          const crypto::EndpointId& control,
                          std::shared_ptr<mesh::RulesKeeper> keeper) {
  base::Clock& clock = *state.runtime.clock;
  const std::filesystem::path dir = state.options.state_dir;
  EngineStart start;
  start.self = node.endpoint.id();
  start.connector = make_mesh_peer_connector(node, std::move(key), clock);
  for (const sys::SocketAddress& address : node.endpoint.local_addresses()) {
    start.local_ports.push_back(address.port);
  }
  start.state_dir = dir;
  start.net_pipe = state.options.net_pipe;
  mesh::NetworkId network{};
  std::copy(control.bytes().begin(), control.bytes().end(), network.begin());
  start.network_map =
      std::make_shared<NetworkMapWatch>(mesh::read_network_map_file<proto::PeerMap>(dir, network));
  start.network_names = state.own_names;
  start.subnet_switch = state.subnets;
  start.exit_setting = state.exit;
  start.strict_subnets = state.strict_subnets;
  start.relay_addresses = std::make_shared<RelayAddressesWatch>();
  start.keeper = std::move(keeper);
  start.resolver = new_resolver_shared(
      new_upstream_state(mesh::build_upstream_tls_config(), clock, *state.runtime.blocking));
  return start_packet_engine(state.runtime.executor, clock, std::move(start));
}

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
  std::shared_ptr<mesh::RulesKeeper> keeper = co_await mesh::start_rules_sync(
      std::move(session), std::move(control), dir, *state.runtime.blocking, *running.tasks);
  running.engine = start_engine(state, running.node, shared_key, *control_id, std::move(keeper));
  co_return running;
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
  if (running.engine) {
    co_await stop_packet_engine(std::move(*running.engine), *state.runtime.clock);
  }
  co_await mesh::close_mesh_endpoint(running.node.endpoint, *state.runtime.clock);
  service_log().info("{}", NETWORK_IS_OFF);
  (void)co_await running.tasks->stop(*state.runtime.clock, TASKS_STOP_GRACE);
}

} // namespace quorvel::network
