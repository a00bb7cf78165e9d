/*
 * Brings the running network in line with two facts in ServiceState: whether there is a membership
 * and whether the network is wanted on. set_private_network records the wish and calls
 * private_network_on, which starts the network, leaves it as it is or hands over to
 * private_network_off. A start loads the key, binds the node, begins the rules sync, starts the
 * packet engine and then the control-plane watch. The result is kept in state.network, or the
 * error text in state.problem. Stopping takes the engine down first, then the endpoint, then the
 * remaining tasks.
 */
#include "quorvel/network/service/private_network.h"

#include "quorvel/network/service/kill_switch.h"

#include "quorvel/network/behind/machine_lookup.h"
#include "quorvel/network/command_line/network_command_line.h"
#include "quorvel/network/engine/peer_connection.h"
#include "quorvel/network/relays/relay_addresses.h"
#include "quorvel/network/resolver/resolver_settings.h"
#include "quorvel/network/resolver/resolver_shared.h"
#include "quorvel/network/upstream/upstream_state.h"

#include "quorvel/mesh/control_client/service_control_watch.h"
#include "quorvel/mesh/dns/watch/dns_settings_watch.h"
#include "quorvel/mesh/joining/join_network.h"
#include "quorvel/mesh/network_map/network_map_watch.h"
#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/device_name.h"
#include "quorvel/mesh/relays/host_names.h"
#include "quorvel/mesh/rules/client/rules_tasks.h"
#include "quorvel/mesh/upstream/upstream_tls.h"

#include "quorvel/sys/machine_architecture.h"

#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace quorvel::network {
namespace {

constexpr std::string_view NETWORK_SERVICE_OS = "linux";

// How long the network's tasks get to end when it goes off.
constexpr std::chrono::seconds TASKS_STOP_GRACE{2};

// The packet engine over the started node, with the tasks that keep its inputs current: the
// network map and the DNS settings from the control plane and the signed rules, the resolver
// that puts the settings in force, and the relays' addresses.
EngineHandle start_engine(ServiceState& state, const mesh::MeshNode& node,
                          std::shared_ptr<const mesh::DeviceKey> key,
                          const mesh::ControlPlaneAddress& control,
                          std::shared_ptr<mesh::RulesKeeper> keeper, base::StopSource& tasks) {
  base::Clock& clock = *state.runtime.clock;
  const std::filesystem::path dir = state.options.state_dir;
  EngineStart start;
  start.self = node.endpoint.id();
  std::optional<RulesExchangeOffer> rules;
  if (state.runtime.blocking) {
    // The offer holds a bare pointer to the stop source, so the stop source has to outlive the
    // connector that receives the offer.
    rules = RulesExchangeOffer{control, state.runtime.blocking, &tasks};
  }
  // Copied before the shared pointer is moved into the connector on the next line, because the
  // lookup of machines behind others needs the key further down.
  const mesh::DeviceKey own_key = *key;
  start.connector = make_mesh_peer_connector(node, std::move(key), clock, std::move(rules));
  start.local_sockets = node.endpoint.local_addresses();
  start.state_dir = dir;
  start.net_pipe = state.options.net_pipe;
  // Made before the map watch starts, because the watch and the engine must share this one value.
  // It begins as false.
  start.adapter_ready = std::make_shared<base::WatchValue<bool>>(false);
  mesh::NetworkMapWatch map =
      mesh::start_network_map_watch(node, control, start.adapter_ready, dir, keeper);
  // The map is copied, not moved, since the resolver is given its current value further down; only
  // the task is moved out.
  start.network_map = map.map;
  start.input_tasks.push_back(InputTask{"network map watch", std::move(map.task)});
  mesh::DnsSettingsWatch dns = mesh::start_network_dns_watch(node, control.id, dir, keeper);
  start.input_tasks.push_back(InputTask{"DNS settings watch", std::move(dns.task)});
  start.network_names = state.own_names;
  start.subnet_switch = state.subnets;
  start.exit_setting = state.exit;
  start.strict_subnets = state.strict_subnets;
  start.trust_https = state.trust_https;
  // Moved only now, after both watches have taken their own copies. A use of `keeper` below this
  // line would find it empty.
  start.keeper = std::move(keeper);
  start.resolver = new_resolver_shared(
      new_upstream_state(mesh::build_upstream_tls_config(), clock, *state.runtime.blocking));
  // Gives the resolver the peer map the watch holds at this moment, which may still be none.
  start.resolver->set_network_map(map.map->current().value.peer_map);
  start.resolver->behind_table().set_lookup(look_up_behind_machine(node, own_key, clock));
  // One value shared by the engine and the resolver task, so it must exist before the task's
  // inputs are gathered.
  start.adapter_names = std::make_shared<base::WatchValue<AdapterNames>>();
  ResolverTaskInputs resolver{dir,
                              start.resolver,
                              dns.settings,
                              state.own_names,
                              start.adapter_names,
                              std::make_shared<base::WatchValue<BlockListWish>>(),
                              state.runtime.blocking};
  start.input_tasks.push_back(InputTask{"resolver", run_resolver_task(std::move(resolver))});
  auto relay_addresses = std::make_shared<RelayAddressesWatch>();
  std::vector<std::string> relay_urls;
  for (const transport::RelayUrl& url : node.relay_urls) {
    relay_urls.push_back(url.text());
  }
  // Named arguments: g++ 12 may destroy a coroutine's temporary arguments twice.
  HostLookup lookup = system_host_lookup();
  // The keeper task gets only a weak pointer. The strong one goes to the engine's start below, so
  // the task alone does not keep the watch alive.
  std::weak_ptr<RelayAddressesWatch> published = relay_addresses;
  start.input_tasks.push_back(InputTask{
      "relay address keeper",
      keep_relay_addresses(std::move(relay_urls), std::move(lookup), std::move(published), clock)});
  start.relay_addresses = std::move(relay_addresses);
  return start_packet_engine(state.runtime.executor, clock, std::move(start));
}

// The control-plane watch, whose end is an event for the service's main loop. Its views also
// tell the node where the network's devices are, so that the engine's links find them, and tell
// the control plane where this node is.
boost::asio::awaitable<base::Result<void>> watch_and_report(mesh::ServiceWatchSetup setup,
                                                            std::shared_ptr<ControlEvents> events) {
  auto watching = mesh::watch_control_plane(std::move(setup));
  base::Result<ControlEvent> event = co_await std::move(watching);
  // A watch that fails ends with its error and sends nothing on the channel.
  if (!event) {
    co_return std::move(event.error());
  }
  // A closed channel means the event loop has gone; the event is lost with it.
  (void)co_await events->async_send(boost::system::error_code(), *event,
                                    boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return base::ok();
}

// Takes the endpoint by value, so the coroutine owns its copy while it runs detached from the hint
// that spawned it.
boost::asio::awaitable<base::Result<void>> tell_network_changed(transport::Endpoint endpoint) {
  co_await endpoint.network_changed();
  co_return base::ok();
}

// The steps of a start that can fail. What it started is stopped again when a later step
// fails, so that a failed start leaves nothing running.
boost::asio::awaitable<base::Result<RunningNetwork>> start_network(ServiceState& state) {
  const std::filesystem::path dir = state.options.state_dir;
  // The caller must have checked that there is a membership. The copy stays valid across the waits
  // below even if state.membership is reset meanwhile, and bind_member_node is given a pointer to
  // it.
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
  // Shared because the rules session and the engine's connector both hold the key after this
  // coroutine has ended.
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
  mesh::NodeRuntime node_runtime = node_runtime_of(state.runtime);
  node_runtime.endpoint = state.runtime.endpoint;
  auto node = co_await mesh::bind_member_node(std::move(node_runtime), std::move(no_protocols),
                                              *shared_key, &membership);
  if (!node) {
    co_return std::move(node.error());
  }
  // The stop source sits behind a unique_ptr so that its address stays the same when
  // RunningNetwork is moved into the state; start_engine passes that address on. No step from here
  // on returns an error.
  RunningNetwork running{*node, std::make_shared<mesh::ControlProblem>(),
                         std::make_unique<base::StopSource>(state.runtime.executor)};
  mesh::RulesSession session{*node, shared_key};
  mesh::ControlPlaneAddress control{*control_id, membership.control_addrs};
  std::shared_ptr<mesh::RulesKeeper> keeper = co_await mesh::start_rules_sync(
      std::move(session), control, dir, *state.runtime.blocking, *running.tasks);
  // Filled in before start_engine is called, because that call moves the keeper away.
  mesh::ServiceWatchSetup watch{running.node,
                                *control_id,
                                membership.control_addrs,
                                dir,
                                keeper,
                                running.control_problem,
                                describe_network_device,
                                {},
                                {}};
  // Captures the executor and the endpoint by value, so the hint does not depend on this
  // coroutine's locals. It spawns the work and returns without waiting; the empty handler drops a
  // result that is always ok.
  watch.hint_network_change = [executor = state.runtime.executor,
                               endpoint = running.node.endpoint] {
    base::spawn(executor, "network change hint", tell_network_changed(endpoint),
                [](const base::Result<void>&) {});
  };
  running.engine =
      start_engine(state, running.node, shared_key, control, std::move(keeper), *running.tasks);
  // Without an events channel nobody could receive the watch's end, so the watch is not started
  // and the network runs without it.
  if (state.events) {
    running.tasks->spawn("control-plane watch", watch_and_report(std::move(watch), state.events));
  }
  co_return running;
}

} // namespace

proto::DeviceInfo describe_network_device() {
  return proto::DeviceInfo{mesh::device_name() + std::string(mesh::NETWORK_SERVICE_NAME_SUFFIX),
                           std::string(NETWORK_SERVICE_OS), sys::machine_architecture(),
                           std::string(NETWORK_VERSION)};
}

// Built on first use and kept until the process ends, so callers may hold on to the reference.
const base::log::Logger& service_log() {
  static const base::log::Logger logger{std::string(SERVICE_LOG_TARGET)};
  return logger;
}

boost::asio::awaitable<base::Result<void>> set_private_network(ServiceState& state, bool on) {
  // Comes before the network is stopped, because kill_switch_off releases over the running
  // engine's link when that link connects, and otherwise turns to the helper directly.
  if (!on) {
    co_await kill_switch_off(state);
  }
  // The marker means off, hence the negation: turning the network on removes the file. If this
  // fails, wanted_on and the running network stay as they were, though the exit choice has already
  // been set to off.
  if (auto marked = set_marker_file(state.options.state_dir, OFF_MARKER, !on); !marked) {
    co_return marked;
  }
  state.wanted_on = on;
  // A failed start is not returned to the caller. It is logged and left in state.problem, and the
  // result below is still ok.
  co_await private_network_on(state);
  co_return base::Result<void>();
}

boost::asio::awaitable<void> abort_recheck(ServiceState& state) {
  if (!state.recheck) {
    co_return;
  }
  // Taken out of the state before the wait, so that a second call made during the wait finds
  // nothing to stop and returns at once.
  std::unique_ptr<base::StopSource> recheck = std::move(state.recheck);
  (void)co_await recheck->stop(*state.runtime.clock, TASKS_STOP_GRACE);
}

// May be called repeatedly: a network that already runs is left alone, and after a failed start
// state.network is still empty, so the next call tries again.
boost::asio::awaitable<void> private_network_on(ServiceState& state) {
  co_await abort_recheck(state);
  // Both are needed. A membership with the network switched off, or the wish without a membership,
  // ends in the off state.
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
  // Moved out and cleared before the first wait, so that other code sees the network as gone while
  // it is stopping, and a second call does not stop it twice.
  RunningNetwork running = std::move(*state.network);
  state.network.reset();
  if (running.engine) {
    // The engine works over the node's endpoint, so it is stopped while that endpoint is still
    // open.
    co_await stop_packet_engine(std::move(*running.engine), *state.runtime.clock);
  }
  co_await mesh::close_mesh_endpoint(running.node.endpoint, *state.runtime.clock);
  service_log().info("{}", NETWORK_IS_OFF);
  (void)co_await running.tasks->stop(*state.runtime.clock, TASKS_STOP_GRACE);
}

} // namespace quorvel::network
