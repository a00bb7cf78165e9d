#include "quorvel/agent/serving/serve.h"
#include "quorvel/agent/behind/hosts_behind.h"

#include "quorvel/agent/audit/audit_log.h"
#include "quorvel/agent/command_line/command_line.h"
#include "quorvel/agent/commands/accounts_check.h"
#include "quorvel/agent/commands/command_context.h"
#include "quorvel/agent/commands/keep_awake.h"
#include "quorvel/agent/control_link/control_changes.h"
#include "quorvel/agent/control_link/control_link.h"
#include "quorvel/agent/control_link/control_peers_file.h"
#include "quorvel/agent/control_link/run_as_file.h"
#include "quorvel/agent/devices/serial_devices.h"
#include "quorvel/agent/dispatch/agent.h"
#include "quorvel/agent/dispatch/command_services.h"
#include "quorvel/agent/files/path_checks.h"
#include "quorvel/agent/https/https_front.h"
#include "quorvel/agent/https/https_task.h"
#include "quorvel/agent/membership/rules_keeper.h"
#include "quorvel/agent/offers/offer_tasks.h"
#include "quorvel/agent/ports/control_ports.h"
#include "quorvel/agent/ports/control_ports_watch.h"
#include "quorvel/agent/ports/port_forwarding.h"
#include "quorvel/agent/printing/printed_texts.h"
#include "quorvel/agent/serving/private_network.h"
#include "quorvel/agent/this_device/this_device.h"
#include "quorvel/agent/trust/rules_handler.h"
#include "quorvel/agent/trust/run_as_accounts.h"
#include "quorvel/agent/trust/trust.h"
#include "quorvel/agent/trust/trusted_peers.h"
#include "quorvel/agent/updates/helper_hand_off.h"
#include "quorvel/agent/updates/upgrades.h"
#include "quorvel/agent/usb/sharing/usb_sharing.h"
#include "quorvel/agent/usb/usb_shared.h"

#include "quorvel/ip/pipes/pipes.h"

#include "quorvel/mesh/control_client/subnet_requests.h"
#include "quorvel/mesh/halves/connection_halves.h"
#include "quorvel/mesh/kill_switch/net_server_switch_off.h"
#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/member_node.h"
#include "quorvel/mesh/node/node_online.h"
#include "quorvel/mesh/relays/host_names.h"

#include "quorvel/transport/endpoint/router.h"

#include "quorvel/proto/protocol_ids.h"

#include "quorvel/sys/command_cgroup.h"
#include "quorvel/sys/known_folders.h"
#include "quorvel/sys/service_unit.h"
#include "quorvel/sys/ssh_server_folder.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/escaped_text.h"
#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/stop_tasks.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;

const base::log::Logger& serving_logger() {
  static const base::log::Logger logger("quorveld");
  return logger;
}

void print_lines(int fd, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line + "\n";
  }
  // Lines that cannot be written do not stop serving.
  (void)sys::write_text(fd, text);
}

// What the loading steps of a pass read from the state folder.
struct Loaded {
  mesh::DeviceKey key;
  std::optional<mesh::Membership> membership;
  TrustedPeers peers;
  // Opened after the rest, with the key.
  std::shared_ptr<Audit> audit;
};

base::Result<Loaded> load_state(const fs::path& folder) {
  auto key = mesh::load_or_create_device_key(folder);
  if (!key) {
    return key.error();
  }
  auto membership = mesh::load_control_toml(folder);
  if (!membership) {
    return membership.error();
  }
  auto peers = read_trusted_peers_file(folder);
  if (!peers) {
    return peers.error();
  }
  return Loaded{std::move(*key), std::move(*membership), std::move(*peers), nullptr};
}

// The update handler of a pass in a network, with the hand-off to the update helper unless
// the build brings its own. Blocks on the file system.
std::shared_ptr<Upgrades> build_update_part(const fs::path& folder, const mesh::MeshNode& node,
                                            mesh::ControlPlaneAddress control,
                                            const UpdateBuild& build, Agent agent,
                                            std::shared_ptr<mesh::RulesKeeper> keeper) {
  UpdateSettings settings = prepare_update_settings(folder, build);
  if (!settings.install) {
    settings.install = helper_hand_off([] { return ip::connect_helper_pipe(); },
                                       *node.runtime.clock, node.runtime.blocking);
  }
  return build_upgrades_handler(UpgradesHost{std::move(control), node, nullptr, std::move(settings),
                                             std::move(agent), std::move(keeper)});
}

// What the commands of this pass need beyond the agent's own parts.
CommandContext command_context_of(asio::thread_pool& pool, const fs::path& state_folder,
                                  const std::shared_ptr<Trust>& trust,
                                  const std::shared_ptr<AccountsReportCell>& report,
                                  std::shared_ptr<Awake> awake, base::Clock& clock) {
  CommandContext pass;
  pass.clock = &clock;
  pass.blocking = &pool;
  pass.state_dir = state_folder;
  if (auto program = sys::own_program_path()) {
    pass.own_program = std::move(*program);
  }
  std::weak_ptr<const Trust> weak = trust;
  pass.accounts_for_commands = [weak] {
    const std::shared_ptr<const Trust> held = weak.lock();
    if (!held) {
      return AccountsTable{};
    }
    return held->run_as().read(
        [](const RunAsInputs& inputs) { return accounts_for_inputs(inputs); });
  };
  pass.run_as_report = report;
  pass.awake = std::move(awake);
  // Relative paths of file requests start in the agent account's home folder.
  pass.files = std::make_shared<FileService>(pool.get_executor(), clock,
                                             make_protected_folders(state_folder),
                                             sys::known_folder(sys::KnownFolder::Profile));
  return pass;
}

// The task that keeps the accounts for commands usable, on the Trust's run-as inputs.
AccountsCheckSetup accounts_check_of(asio::thread_pool& pool, const fs::path& state_folder,
                                     const Agent& agent,
                                     const std::shared_ptr<AccountsReportCell>& report,
                                     base::Clock& clock) {
  AccountsCheckSetup setup;
  setup.state_dir = state_folder;
  setup.run_as = std::shared_ptr<const RunAsState>(agent.trust, &agent.trust->run_as());
  if (agent.secret) {
    if (auto key = crypto::Ed25519SecretKey::from_bytes(agent.secret->secret().view())) {
      setup.device_key = std::make_shared<const crypto::Ed25519SecretKey>(std::move(*key));
    }
  }
  setup.audit = agent.audit;
  setup.reports = report;
  setup.blocking = &pool;
  setup.clock = &clock;
  return setup;
}

// Waits up to RELAY_WAIT on `clock` for the node to reach a relay.
asio::awaitable<bool> wait_for_relay(const transport::Endpoint& endpoint, base::Clock& clock) {
  auto online = mesh::wait_until_online(endpoint);
  auto waited = clock.wait_for(RELAY_WAIT);
  auto first = co_await (std::move(online) || std::move(waited));
  co_return first.index() == 0 && std::get<0>(first).has_value();
}

// Loading: the key, the membership and the trusted peers, then the audit log and the
// addresses kept from the last run. Warns on `errors` when nobody can call.
asio::awaitable<base::Result<Loaded>>
load_pass(fs::path state_folder, int errors, base::Clock& clock, asio::any_io_executor blocking) {
  auto load = [state_folder] {
    return load_state(state_folder);
  };
  auto loaded = co_await base::run_blocking(blocking, std::move(load));
  if (!loaded) {
    co_return loaded.error();
  }
  const bool in_network = loaded->membership.has_value();
  if (!in_network && loaded->peers.empty()) {
    print_lines(errors, {std::string(NOBODY_CAN_CALL_WARNING)});
  }
  const fs::path audit_path = state_folder / AUDIT_LOG_FILE;
  auto open_audit = [audit_path, &key = loaded->key, &clock] {
    return open_audit_log(audit_path, key, clock);
  };
  auto audit = co_await base::run_blocking(blocking, std::move(open_audit));
  if (!audit) {
    co_return std::move(audit).context(OPENING_AUDIT_LOG, audit_path.string()).error();
  }
  loaded->audit = std::move(*audit);
  auto load_addresses = [path = state_folder / mesh::KEPT_ADDRESSES_FILE] {
    mesh::load_kept_addresses(path);
  };
  co_await base::run_blocking(blocking, std::move(load_addresses));
  co_return std::move(*loaded);
}

// Building the agent: who may do what here, and the services its commands use.
asio::awaitable<Agent> build_agent(const fs::path& state_folder, std::uint64_t detach_grace,
                                   const Loaded& loaded, const mesh::MeshNode& node,
                                   const std::shared_ptr<AccountsReportCell>& run_as_report,
                                   asio::thread_pool& pool, asio::any_io_executor executor,
                                   base::Clock& clock) {
  report_refusals_on_time(loaded.audit, executor, clock);
  AgentSetup setup;
  setup.local = loaded.peers;
  setup.detach_grace = base::seconds_of(detach_grace, proto::LONGEST_DETACH_GRACE);
  setup.audit = loaded.audit;
  setup.state_dir = state_folder;
  setup.secret = loaded.key;
  setup.reporter = mesh::get_shared_connection_map(node);
  Agent agent = make_agent(std::move(setup), executor, clock);
  // A machine a peer asked to stay awake is held so again before anything else starts.
  auto load_awake = [state_folder] {
    return Awake::load(state_folder);
  };
  std::shared_ptr<Awake> awake =
      co_await base::run_blocking(pool.get_executor(), std::move(load_awake));
  agent.services = std::make_shared<const AgentServices>(command_services(
      command_context_of(pool, state_folder, agent.trust, run_as_report, std::move(awake), clock)));
  co_return agent;
}

// What the part of a pass in a network is built from: the pass's own, borrowed for the call.
struct NetworkPass {
  const fs::path& state_folder;
  const mesh::Membership& membership;
  const mesh::MeshNode& node;
  const Loaded& loaded;
  const Agent& agent;
  const std::shared_ptr<AccountsReportCell>& run_as_report;
  const std::shared_ptr<base::Notice>& relays_changed;
  const ServeContext& context;
  // The node's executor, which the handlers run on.
  asio::any_io_executor executor;
  base::Clock& clock;
  // The background tasks of the pass.
  base::StopSource& tasks;
  // Where traffic through this machine may lead, shared by its forwarders.
  const std::shared_ptr<Forwarder>& forwarder;
};

// The cached grants of the control plane, in force before the first peer comes: its peers'
// permissions and the accounts for commands.
asio::awaitable<void> apply_cached_grants(const std::shared_ptr<Trust>& trust,
                                          fs::path state_folder, crypto::EndpointId own_id,
                                          asio::any_io_executor blocking) {
  auto read_cached = [state_folder] {
    return std::pair{read_control_peers_file(state_folder), read_run_as_file(state_folder)};
  };
  auto cached = co_await base::run_blocking(blocking, std::move(read_cached));
  trust->set_trust_control(trust_permissions_of(cached.first.permissions));
  trust->set_trust_control_expiries(std::move(cached.first.expiries));
  set_trust_run_as_own_id(*trust, own_id);
  set_trust_run_as_list(*trust, std::move(cached.second.delivery), std::move(cached.second.tags));
}

// The ports this control plane allowed last time; without them forwarded ports stay closed
// until its list comes.
asio::awaitable<void> apply_cached_ports(const std::shared_ptr<Trust>& trust, fs::path state_folder,
                                         crypto::EndpointId control,
                                         asio::any_io_executor blocking) {
  auto read_ports = [state_folder, control] {
    return read_control_ports_file(state_folder, control);
  };
  std::optional<PeerPorts> ports = co_await base::run_blocking(blocking, std::move(read_ports));
  if (ports) {
    trust->set_trust_control_ports(std::move(*ports));
  } else {
    trust->set_trust_ports_off();
  }
}

// What this machine offers is followed and told to the control plane; the rules decide what of
// it is approved. Gives what it offers now.
asio::awaitable<OfferWatches> start_offers(const NetworkPass& pass,
                                           const mesh::ControlPlaneAddress& control_plane) {
  auto read_offers = [state_folder = pass.state_folder] {
    return read_offer_watches(state_folder);
  };
  OfferWatches offers =
      co_await base::run_blocking(pass.context.pool->get_executor(), std::move(read_offers));
  OfferTasksSetup offering;
  offering.state_folder = pass.state_folder;
  offering.clock = &pass.clock;
  offering.ask = [node = pass.node, control_plane](proto::SubnetRequest request) {
    return mesh::ask_subnet_service(node, control_plane, std::move(request));
  };
  spawn_offer_tasks(offering, offers, pass.tasks);
  co_return offers;
}

// The tasks that keep a machine in a network in step with it once the keeper runs: the HTTPS
// certificates and front, the accounts for commands, the allowed ports and the control link.
void spawn_network_tasks(const NetworkPass& pass, const mesh::ControlPlaneAddress& control_plane,
                         const std::shared_ptr<mesh::RulesKeeper>& keeper,
                         std::shared_ptr<const MachineAddresses> own_addresses) {
  const fs::path& state_folder = pass.state_folder;
  const mesh::MeshNode& node = pass.node;
  const Agent& agent = pass.agent;
  const std::shared_ptr<Trust>& trust = agent.trust;
  const std::shared_ptr<AccountsReportCell>& run_as_report = pass.run_as_report;
  base::Clock& clock = pass.clock;
  base::StopSource& tasks = pass.tasks;
  const asio::any_io_executor blocking = pass.context.pool->get_executor();
  spawn_https_task(tasks, state_folder, keeper, node, control_plane, pass.loaded.key, clock,
                   blocking);
  spawn_https_front(tasks,
                    https_front_setup(state_folder, pass.loaded.key, keeper, node, control_plane,
                                      std::move(own_addresses), clock, blocking));
  ControlLinkSetup link{pass.membership.relays,
                        node,
                        control_plane,
                        state_folder,
                        trust,
                        pass.loaded.audit,
                        keeper,
                        run_as_report,
                        describe_this_device(),
                        [relays_changed = pass.relays_changed] { relays_changed->give(); },
                        nullptr};
  tasks.spawn("checking the accounts for commands",
              run_accounts_check(accounts_check_of(*pass.context.pool, state_folder, agent,
                                                   run_as_report, clock)));
  tasks.spawn("receiving the allowed ports",
              watch_control_port_rules(PortsWatchSetup{node, control_plane, trust, keeper,
                                                       state_folder, &clock, blocking}));
  spawn_control_link(tasks, std::move(link));
}

// The part of a pass in a network: the cached grants, the offers, the signed rules' keeper and
// the tasks that follow the network; gives the routes of the trust and update protocol ids.
// Fails, before it starts any task, when the control plane id is no endpoint id.
asio::awaitable<base::Result<std::vector<transport::ProtocolRoute>>>
start_network_part(NetworkPass pass) {
  const asio::any_io_executor blocking = pass.context.pool->get_executor();
  const std::shared_ptr<Trust>& trust = pass.agent.trust;
  co_await apply_cached_grants(trust, pass.state_folder, pass.node.endpoint.id(), blocking);
  auto parsed = mesh::parse_endpoint_id(pass.membership.control);
  if (!parsed) {
    co_return parsed.error();
  }
  const crypto::EndpointId control = *parsed;
  co_await apply_cached_ports(trust, pass.state_folder, control, blocking);
  const mesh::ControlPlaneAddress control_plane{control, pass.membership.control_addrs};
  const OfferWatches offers = co_await start_offers(pass, control_plane);
  // The signed rules come first: the link, the handlers and the Trust read this keeper.
  auto keeping = start_agent_rules_keeper(RulesKeeperSetup{pass.node, pass.loaded.key,
                                                           control_plane, pass.state_folder, trust,
                                                           offers.subnets, offers.exit},
                                          pass.tasks);
  std::shared_ptr<mesh::RulesKeeper> keeper = co_await std::move(keeping);
  std::vector<transport::ProtocolRoute> routes;
  routes.push_back({std::string(proto::TRUST_PROTOCOL),
                    std::make_shared<Rules>(
                        RulesSetup{keeper, pass.loaded.key,
                                   RulesExchangeMemory::create(RULES_EXCHANGE_MEMORY), &pass.clock},
                        pass.executor)});
  auto build_updates = [&pass, keeper, address = control_plane] {
    return build_update_part(pass.state_folder, pass.node, address, *pass.context.build, pass.agent,
                             keeper);
  };
  std::shared_ptr<Upgrades> upgrades =
      co_await base::run_blocking(blocking, std::move(build_updates));
  routes.push_back({std::string(proto::UPGRADE_PROTOCOL), std::move(upgrades)});
  auto own_addresses = std::make_shared<MachineAddresses>();
  // Named before the wait: g++ 12 destroys a braced temporary in a coroutine's wait twice.
  PrivateNetworkSetup private_network{pass.node,
                                      pass.loaded.key,
                                      pass.agent,
                                      keeper,
                                      control_plane,
                                      pass.state_folder,
                                      pass.forwarder,
                                      own_addresses,
                                      mesh::net_server_pipe(std::nullopt),
                                      blocking,
                                      pass.context.flows_copying};
  auto starting = start_private_network(std::move(private_network), pass.tasks);
  std::shared_ptr<Packets> packets = co_await std::move(starting);
  routes.push_back({std::string(proto::IP_PROTOCOL), std::move(packets)});
  spawn_network_tasks(pass, control_plane, keeper, std::move(own_addresses));
  co_return routes;
}

// Stopping: the tasks first, then the router lets its handlers end, then the node closes.
asio::awaitable<void> stop_pass(std::shared_ptr<base::StopSource> tasks, transport::Router& router,
                                mesh::MeshNode& node, base::Clock& clock) {
  auto stopping = base::stop_tasks(std::move(tasks), clock, TASKS_GRACE);
  (void)co_await std::move(stopping);
  co_await router.shutdown(ROUTER_GRACE);
  co_await mesh::close_mesh_endpoint(node.endpoint, clock);
}

} // namespace

std::vector<std::string> agent_bind_protocols(bool /*in_network*/) {
  // Every id is bound in and out of a network; a pass registers handlers for fewer.
  return {std::string(proto::AGENT_PACKED_PROTOCOL), std::string(proto::AGENT_PROTOCOL),
          std::string(proto::PORT_PROTOCOL),         std::string(proto::IP_PROTOCOL),
          std::string(proto::TRUST_PROTOCOL),        std::string(proto::UPGRADE_PROTOCOL),
          std::string(proto::DEVICE_PROTOCOL),       std::string(proto::USB_PROTOCOL),
          std::string(proto::BEHIND_PROTOCOL)};
}

std::vector<std::string> serving_lines(const ServingFacts& facts) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format(SERVING_AS_LINE, AGENT_VERSION, facts.id.to_string()));
  if (facts.membership != nullptr) {
    const mesh::Membership& membership = *facts.membership;
    // Names from the file are escaped; relay entries lose their access keys.
    lines.push_back(fmt::format(NETWORK_LINE, base::escape_control_chars(membership.network),
                                base::escape_control_chars(membership.name),
                                base::escape_control_chars(membership.control)));
    lines.push_back(fmt::format(
        RELAYS_LINE, membership.relays.empty()
                         ? std::string(PUBLIC_DEFAULT_RELAYS)
                         : base::escape_control_chars(join_agent_list_text(membership.relays))));
    if (!membership.fallback.empty()) {
      lines.push_back(fmt::format(
          FALLBACK_LINE, base::escape_control_chars(join_agent_list_text(membership.fallback))));
    }
  } else {
    lines.emplace_back(NO_NETWORK_LINE);
  }
  lines.push_back(fmt::format(TRUSTED_PEERS_LINE, facts.local_peers, facts.network_peers,
                              facts.detach_grace,
                              base::escape_control_chars(facts.state_folder.string())));
  return lines;
}

asio::awaitable<base::Result<bool>> serve(fs::path state_folder, std::uint64_t detach_grace,
                                          StopSignal& stop, ServeContext context) {
  auto executor = co_await asio::this_coro::executor;
  mesh::NodeRuntime runtime = context.runtime;
  if (!runtime.executor) {
    runtime.executor = executor;
  }
  const asio::any_io_executor blocking = context.pool->get_executor();
  if (!runtime.blocking) {
    runtime.blocking = blocking;
  }
  base::Clock& clock = *runtime.clock;
  if (!context.build) {
    context.build = this_build();
  }

  auto loaded = co_await load_pass(state_folder, context.errors, clock, blocking);
  if (!loaded) {
    co_return loaded.error();
  }
  const mesh::Membership* membership = loaded->membership ? &*loaded->membership : nullptr;

  // Bound.
  auto binding = mesh::bind_member_node(runtime, agent_bind_protocols(membership != nullptr),
                                        loaded->key, membership);
  auto bound = co_await std::move(binding);
  if (!bound) {
    co_return bound.error();
  }
  mesh::MeshNode node = std::move(*bound);

  // Building: who may do what here, then the handlers, in the order they are registered.
  auto run_as_report = std::make_shared<AccountsReportCell>();
  Agent agent = co_await build_agent(state_folder, detach_grace, *loaded, node, run_as_report,
                                     *context.pool, runtime.executor, clock);
  const std::shared_ptr<Trust> trust = agent.trust;
  // A relay change that comes before the pass waits for it is kept, so the pass never goes on
  // serving without its control link.
  auto relays_changed = std::make_shared<base::Notice>(executor);
  // The background tasks of a pass in a network; stopped before the router.
  auto pass_tasks = std::make_shared<base::StopSource>(runtime.executor);
  const auto forwarder = std::make_shared<Forwarder>(clock);
  std::vector<transport::ProtocolRoute> routes = {
      {std::string(proto::AGENT_PACKED_PROTOCOL), std::make_shared<AgentHandler>(agent)},
      {std::string(proto::AGENT_PROTOCOL), std::make_shared<AgentHandler>(agent)},
      {std::string(proto::PORT_PROTOCOL),
       std::make_shared<Ports>(PortsSetup{agent, sys::ssh_server_folder(), blocking},
                               runtime.executor)},
      {std::string(proto::BEHIND_PROTOCOL),
       std::make_shared<Hosts>(HostsSetup{agent, forwarder, resolve_with_system, blocking},
                               runtime.executor)},
      {std::string(proto::DEVICE_PROTOCOL),
       std::make_shared<Devices>(DevicesSetup{agent, {}, open_serial_port, blocking})},
      {std::string(proto::USB_PROTOCOL),
       std::make_shared<Usb>(UsbSetup{agent, state_folder / std::string(USB_SHARED_FILE),
                                      std::make_shared<System>(fs::path(USB_SYSTEM_ROOT)),
                                      blocking})}};
  if (membership != nullptr) {
    auto network_routes = co_await start_network_part(
        NetworkPass{state_folder, *membership, node, *loaded, agent, run_as_report, relays_changed,
                    context, runtime.executor, clock, *pass_tasks, forwarder});
    if (!network_routes) {
      co_await mesh::close_mesh_endpoint(node.endpoint, clock);
      co_return network_routes.error();
    }
    std::ranges::move(*network_routes, std::back_inserter(routes));
  }

  // Serving.
  transport::Router router =
      transport::Router::spawn(runtime.executor, node.endpoint, std::move(routes), clock);
  if (!co_await wait_for_relay(node.endpoint, clock)) {
    serving_logger().warn("{}", NO_RELAY_YET);
  }
  ServingFacts facts{node.endpoint.id(),    membership,
                     trust->local().size(), trust->peers_with_permissions().size(),
                     detach_grace,          state_folder};
  // Logged before the lines are printed: whoever waits for them may stop the agent at once, and
  // its log (and a crash report's) should already say that it served.
  serving_logger().with("id", node.endpoint.id().to_string()).info("serving");
  print_lines(context.output, serving_lines(facts));
  if (context.serving) {
    context.serving(node, *relays_changed);
  }
  auto stopped = stop();
  auto changed = relays_changed->wait();
  auto ended = co_await (std::move(stopped) || std::move(changed));
  const bool again = ended.index() == 1;

  co_await stop_pass(std::move(pass_tasks), router, node, clock);
  co_return again;
}

asio::awaitable<base::Result<void>> serve_loop(fs::path state_folder, std::uint64_t detach_grace,
                                               StopSignal& stop, ServeContext context) {
  // Commands of an agent or runner that was killed may still run in their groups. A runner
  // makes its group where this process may make one: a probe group says whether it can.
  struct Sweep {
    std::size_t swept = 0;
    bool has_cgroups = false;
  };
  auto sweep = [] {
    return Sweep{.swept = sys::sweep_stale_command_cgroups(),
                 .has_cgroups = sys::CommandCgroup::make().has_value()};
  };
  const Sweep swept = co_await base::run_blocking(context.pool->get_executor(), std::move(sweep));
  if (swept.swept > 0) {
    serving_logger().with("groups", swept.swept).info("{}", STALE_COMMAND_GROUPS_REMOVED);
  }
  if (!swept.has_cgroups) {
    serving_logger().warn("{}", COMMANDS_IN_PROCESS_GROUPS_ONLY);
  }
  for (;;) {
    auto pass = serve(state_folder, detach_grace, stop, context);
    auto again = co_await std::move(pass);
    if (!again) {
      co_return again.error();
    }
    if (!*again) {
      co_return base::ok();
    }
    serving_logger().info("{}", SERVING_AGAIN);
  }
}

} // namespace quorvel::agent
