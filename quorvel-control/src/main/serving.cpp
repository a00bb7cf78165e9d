/*
 * Runs the control plane from start to stop. run_server opens the store, reads from it what the
 * start needs, binds the mesh endpoint, routes each protocol to its service, prints the banner and
 * then waits for a stop while background tasks run. The store work started here goes through one
 * strand of the thread pool, so blocking calls stay off the coroutine's executor and do not
 * overlap. The order counts: the shared state and the routes exist before the router accepts, and
 * the background tasks are told to stop before the router and the endpoint close.
 */
#include "quorvel/control/main/serving.h"

#include "program/control_log.h"

#include "quorvel/control/console/console_server.h"
#include "quorvel/control/control_protocol/control_service.h"
#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/doors/relay_doors.h"
#include "quorvel/control/https/https_server.h"
#include "quorvel/control/networks/dns_server.h"
#include "quorvel/control/networks/network_server.h"
#include "quorvel/control/networks/subnet_server.h"
#include "quorvel/control/program/control_texts.h"
#include "quorvel/control/relays/relays.h"
#include "quorvel/control/server/control_server.h"
#include "quorvel/control/server/housekeeping.h"
#include "quorvel/control/server/protocol_service.h"
#include "quorvel/control/store/machine_secret_seal.h"
#include "quorvel/control/trust/trust_service.h"
#include "quorvel/control/updates/release_store.h"
#include "quorvel/control/updates/update_server.h"

#include "quorvel/mesh/pq/pq_proof.h"

#include "quorvel/proto/protocol_ids.h"
#include "quorvel/proto/release_signature.h"

#include "quorvel/base/awaitable_operators.h"
#include "quorvel/base/overloaded.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/stop_request.h"
#include "quorvel/base/stop_signals.h"
#include "quorvel/base/stop_tasks.h"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <memory>
#include <string_view>
#include <utility>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;
using namespace base::awaitable_operators;

// Joins the lines into one text first, so that the banner goes out in a single write. Each line
// ends in a newline, the last one too.
void print_banner(int fd, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line + "\n";
  }
  // A banner that cannot be written does not stop the server.
  (void)sys::write_text(fd, text);
}

// Cuts the text at its first '#', so "relay#abc" gives "relay". Without a '#', find returns npos
// and substr keeps the whole text. The result is a view of the caller's characters and must not
// outlive them.
std::string_view without_key(std::string_view relay) {
  return relay.substr(0, relay.find('#'));
}

// Looks at the first address only, so it relies on a relay URL, when there is one, coming ahead of
// the other kinds. The emptiness test has to come first, as begin() of an empty container cannot
// be dereferenced.
bool has_relay(const transport::TransportAddresses& addresses) {
  return !addresses.empty() && std::holds_alternative<transport::RelayUrl>(*addresses.begin());
}

// Waits up to ONLINE_WAIT on `clock` for the node to reach a home relay.
asio::awaitable<bool> wait_online(const transport::Endpoint& endpoint, base::Clock& clock) {
  // Fixed once, before the loop, so that a run of address changes without a relay does not stretch
  // the wait.
  base::Clock::time_point deadline = clock.now() + ONLINE_WAIT;
  transport::TransportAddresses seen = co_await endpoint.addresses();
  while (!has_relay(seen)) {
    // Whichever side ends first decides: index 1 means that the deadline won, and an empty result
    // at index 0 means that no further addresses came. Both count as not online.
    auto next = co_await (endpoint.addresses_changed(seen) || clock.wait_until(deadline));
    if (next.index() == 1 || !std::get<0>(next)) {
      co_return false;
    }
    seen = std::move(*std::get<0>(next));
  }
  co_return true;
}

// A stop brought by the caller takes the place of the signals, which are then not looked at.
// Otherwise `signals` must hold a value, as it is dereferenced without a test.
asio::awaitable<base::Result<void>> stop_requested(const ServeRun& serve,
                                                   std::optional<base::StopSignals>& signals) {
  if (serve.stop_requested) {
    co_await serve.stop_requested();
    co_return base::ok();
  }
  auto stopped = co_await signals->wait();
  if (!stopped) {
    co_return std::move(stopped).context(WAITING_FOR_CTRL_C);
  }
  co_return base::ok();
}

// Whether e-mail sign-in is on without a mail server, so that its codes are printed. A setting
// that cannot be read is the sign-in service's to report.
bool codes_are_printed(Store& store, const std::filesystem::path& state_dir) {
  auto raw = get_setting(store, "email");
  // Three cases end here: the read failed, no setting is stored, or it is stored as empty text.
  // The machine's key is opened only when there is something to read with it.
  if (!raw || !*raw || (*raw)->empty()) {
    return false;
  }
  auto seal = MachineSecretSeal::open_key(state_dir);
  if (!seal) {
    return false;
  }
  auto config = get_email_settings(store, *seal);
  // The tests go from the outside in: the read succeeded, a setting is there, and only then
  // whether it lacks a mail server.
  return config && *config && !(*config)->smtp;
}

} // namespace

// run_server pairs each of these names with a route, so this list and the routes there have to
// change together.
std::vector<std::string> control_protocols() {
  return {std::string(proto::CONTROL_PROTOCOL), std::string(proto::UPDATE_PROTOCOL),
          std::string(proto::NETWORK_PROTOCOL), std::string(proto::DNS_SETTINGS_PROTOCOL),
          std::string(proto::TRUST_PROTOCOL),   std::string(proto::SUBNET_PROTOCOL),
          std::string(proto::CONSOLE_PROTOCOL), std::string(proto::HTTPS_PROTOCOL)};
}

std::vector<std::string> banner_lines(const crypto::EndpointId& id,
                                      const std::filesystem::path& db_path,
                                      const std::vector<std::string>& relays) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format(BANNER_SERVING, CONTROL_VERSION, id.to_string()));
  lines.push_back(fmt::format(BANNER_REGISTRY, db_path.string()));
  // An empty list means that the public relays are used, which the banner says in place of a list.
  if (relays.empty()) {
    lines.emplace_back(BANNER_PUBLIC_RELAYS);
    return lines;
  }
  std::string shown;
  for (const std::string& relay : relays) {
    // The separator goes in front of every relay but the first: "a#k1" and "b" become "a, b".
    shown += shown.empty() ? "" : ", ";
    shown += without_key(relay);
  }
  lines.push_back(fmt::format(BANNER_RELAYS, shown));
  return lines;
}

// Splits the addresses by kind and keeps their order within each list: one relay and two socket
// addresses give one entry in `relays` and two in `ips`.
ControlAddrs control_addrs_of(const transport::TransportAddresses& addresses) {
  ControlAddrs addrs;
  for (const transport::TransportAddress& address : addresses) {
    std::visit(
        base::Overloaded{
            [&](const transport::RelayUrl& relay) { addrs.relays.push_back(relay.text()); },
            [&](const base::SocketAddress& direct) { addrs.ips.push_back(direct.to_string()); },
            // Another transport's address is not one that devices dial.
            [](const transport::CustomAddress&) {},
        },
        address);
  }
  return addrs;
}

// Polls the endpoint once per SAVE_ADDRS_PERIOD and saves only what differs from the turn before.
// The loop has no normal end, so the task finishes with an error, be it a stop or a failed wait.
// The endpoint and the store are held by value, but the clock is a reference and must outlive the
// task.
asio::awaitable<base::Result<void>> run_save_control_addrs(transport::Endpoint endpoint,
                                                           ServedStore store, base::Clock& clock) {
  // A stop ends the task at its wait on the clock, never inside a save.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::optional<ControlAddrs> last;
  for (;;) {
    ControlAddrs now = control_addrs_of(co_await endpoint.addresses());
    // `last` starts empty, and an empty optional is unequal to any value, so the first turn always
    // saves.
    if (now != last) {
      // The closure has its own share of the store and its own copy of the addresses, since it
      // runs on a pool thread and `now` is still needed here afterwards.
      auto save = [store = store.store, now] {
        return set_control_addrs(*store, now);
      };
      base::Result<void> saved = co_await base::run_blocking(store.strand, std::move(save));
      if (!saved) {
        control_logger().warn(SAVING_ADDRS_FAILED, saved.error().chain_text());
      }
      // A failed save waits for the next change.
      last = std::move(now);
    }
    // Tested between the save and the wait, so that a stop which came during the save ends the
    // task here.
    if (co_await base::stop_was_requested()) {
      co_return base::Error("saving control plane addresses stopped", base::ErrorKind::Cancelled);
    }
    if (auto slept = co_await clock.wait_for(SAVE_ADDRS_PERIOD); !slept) {
      co_return slept.error();
    }
  }
}

// Waits first and writes afterwards, so the first write comes one LAST_SEEN_PERIOD after the
// start. A stop during the wait returns at once, without a closing write from this task.
asio::awaitable<base::Result<void>> run_write_last_seen(ServedStore store, base::Clock& clock) {
  // A stop ends the task at its wait on the clock, never inside a write.
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    if (auto slept = co_await clock.wait_for(LAST_SEEN_PERIOD); !slept) {
      co_return slept.error();
    }
    auto write = [shared = store.store] {
      return write_last_seen_behind(*shared);
    };
    // A failed write keeps the times for the next turn.
    if (base::Result<void> written = co_await base::run_blocking(store.strand, std::move(write));
        !written) {
      control_logger().warn(WRITING_LAST_SEEN_FAILED, written.error().chain_text());
    }
    if (co_await base::stop_was_requested()) {
      co_return base::Error("writing last-seen times stopped", base::ErrorKind::Cancelled);
    }
  }
}

// An error returned up to the bind ends the start with no router running; after the bind, the
// outcome is that of the wait for a stop. The arguments are references used across suspensions, so
// the caller keeps them alive until the result is there.
asio::awaitable<base::Result<void>> run_server(const mesh::DeviceKey& key,
                                               const std::filesystem::path& db_path,
                                               asio::thread_pool& pool, const ServeRun& serve) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<base::StopSignals> signals;
  // Filled in exactly when the caller brings no stop of its own, which is the case in which
  // stop_requested dereferences it.
  if (!serve.stop_requested) {
    signals.emplace(executor);
  }
  // The strand is needed before the store exists, because the opening itself already runs on it.
  // The pointer stays null until that has succeeded.
  ServedStore store{nullptr, asio::make_strand(pool.get_executor())};
  auto open = [db_path]() -> base::Result<std::shared_ptr<Store>> {
    auto opened = open_store(db_path);
    if (!opened) {
      return opened.error();
    }
    // Moved into a shared_ptr so that closures on the strand and the background tasks can each
    // hold the store for as long as they need it.
    return std::make_shared<Store>(std::move(*opened));
  };
  auto opened = co_await base::run_blocking(store.strand, std::move(open));
  if (!opened) {
    co_return opened.error();
  }
  store.store = std::move(*opened);
  // The folder of the database serves as the state folder: for "state/control.db" it is "state".
  // The machine's key and the updates folder are looked for there as well.
  auto read_codes = [shared = store.store, state_dir = db_path.parent_path()] {
    return codes_are_printed(*shared, state_dir);
  };
  if (co_await base::run_blocking(store.strand, std::move(read_codes))) {
    // Goes to standard error, while the banner goes to serve.output.
    print_banner(sys::STANDARD_ERROR, {std::string(CODES_ARE_PRINTED)});
  }
  auto read_relays = [shared = store.store] {
    return get_relay_urls(*shared);
  };
  auto relays = co_await base::run_blocking(store.strand, std::move(read_relays));
  if (!relays) {
    co_return relays.error();
  }
  // The control plane signs the notes of the activity its housekeeping removes.
  auto derive = [&key] {
    return mesh::device_signing_keys(key);
  };
  auto signing = co_await base::run_blocking(pool, std::move(derive));
  if (!signing) {
    co_return signing.error();
  }
  auto signer = std::make_shared<const mesh::SigningKeys>(std::move(*signing));

  mesh::NodeRuntime runtime = serve.runtime;
  // A caller may leave both executors empty, and they are filled in on this copy. The clock has no
  // such default: it is dereferenced below and has to be set.
  if (!runtime.executor) {
    runtime.executor = executor;
  }
  if (!runtime.blocking) {
    runtime.blocking = pool.get_executor();
  }
  base::Clock& clock = *runtime.clock;
  // The shared state is made before the node takes any connection.
  ControlServer control = co_await new_control_server(store, clock);
  // Without the machine's key the store's secrets stay closed, and the sign-ins that need them
  // answer as for a storage failure.
  auto open_seal = [state_dir = db_path.parent_path()] {
    return MachineSecretSeal::open_key(state_dir);
  };
  if (auto seal = co_await base::run_blocking(pool, std::move(open_seal))) {
    control.sign_in()->seal = std::make_shared<const MachineSecretSeal>(std::move(*seal));
  }
  // Unlike the machine's key above, which may be absent, provider roots that were asked for and
  // are not available end the start.
  if (serve.provider_roots) {
    sys::RootStore roots = sys::RootStore::at(*serve.provider_roots);
    auto look = [roots] {
      return roots.is_available();
    };
    if (!co_await base::run_blocking(pool, std::move(look))) {
      co_return base::Error::of_kind(base::ErrorKind::InvalidInput,
                                     fmt::runtime(PROVIDER_ROOTS_MISSING),
                                     serve.provider_roots->string());
    }
    control.sign_in()->provider_roots = std::move(roots);
  }
  // The caller's extra routes come first, followed by the eight of the control plane itself.
  std::vector<transport::ProtocolRoute> routes = serve.extra_routes;
  routes.push_back(
      {std::string(proto::CONTROL_PROTOCOL), std::make_shared<ControlService>(control)});
  routes.push_back({std::string(proto::TRUST_PROTOCOL), std::make_shared<TrustServer>(control)});
  routes.push_back(
      {std::string(proto::NETWORK_PROTOCOL), std::make_shared<NetworkServer>(control)});
  routes.push_back(
      {std::string(proto::DNS_SETTINGS_PROTOCOL), std::make_shared<DnsServer>(control)});
  routes.push_back({std::string(proto::SUBNET_PROTOCOL), std::make_shared<SubnetServer>(control)});
  routes.push_back({std::string(proto::HTTPS_PROTOCOL), std::make_shared<HttpsServer>(control)});
  const ReleaseStore releases(db_path.parent_path() / UPDATES_FOLDER,
                              proto::built_in_release_key());
  auto updates = std::make_shared<UpdateState>(update_parts(control), releases, runtime.blocking);
  routes.push_back({std::string(proto::UPDATE_PROTOCOL), std::make_shared<UpdateServer>(updates)});
  auto consoles = std::make_shared<ConsoleState>(
      console_parts(control), releases, make_consoles(clock.unix_time_ms()), runtime.executor);
  routes.push_back(
      {std::string(proto::CONSOLE_PROTOCOL), std::make_shared<ConsoleServer>(consoles)});
  // The names to bind have to cover the routes: the eight fixed ones plus one for each extra
  // route, so two extra routes make ten.
  std::vector<std::string> protocols = control_protocols();
  for (const transport::ProtocolRoute& route : serve.extra_routes) {
    protocols.push_back(route.protocol);
  }
  // The relay doors serve the same services and take connections as the main endpoint.
  DoorOpener doors = mesh_door_opener(runtime, protocols, routes, key);
  auto bound =
      co_await mesh::bind_mesh_endpoint(runtime, std::move(protocols), std::nullopt, *relays, {},
                                        key, false, control_plane_transport());
  if (!bound) {
    co_return bound.error();
  }
  mesh::MeshNode node = std::move(*bound);
  // From here on the control plane's records carry its signature.
  (void)control.identity().set(ControlIdentity{node.endpoint, std::move(signer)});
  transport::Router router =
      transport::Router::spawn(runtime.executor, node.endpoint, std::move(routes), clock);

  // Being without a relay is no reason to stop: the node serves on after the warning. The banner
  // follows this wait and may therefore come up to ONLINE_WAIT late.
  if (!co_await wait_online(node.endpoint, clock)) {
    control_logger().warn("{}", NO_RELAY_YET);
  }
  print_banner(serve.output, banner_lines(key.id(), db_path, *relays));
  // Called once the router is running and the banner has been printed, but before the background
  // tasks start.
  if (serve.serving) {
    serve.serving(node);
  }

  // Shared: a task that does not stop within the grace keeps it until it has ended.
  auto background = std::make_shared<base::StopSource>(runtime.executor);
  // Only for the spawns below. `background` is handed over at the stop, and this reference is not
  // used after that.
  base::StopSource& tasks = *background;
  tasks.spawn("hourly housekeeping",
              run_hourly_housekeeping(control.store(), control_signer(control.identity()), clock));
  tasks.spawn("writing last-seen times", run_write_last_seen(control.store(), clock));
  tasks.spawn("saving control plane addresses",
              run_save_control_addrs(node.endpoint, store, clock));
  tasks.spawn("relay doors", run_relay_doors(RelayDoorsSetup{
                                 RelayDoorsParts{control.store(), control.clock(), control.live()},
                                 std::move(doors), default_relay_texts(runtime),
                                 mesh_door_presence(runtime, key)}));

  // Kept until the end, so that a failed wait for the signals still goes through the whole orderly
  // stop before it is returned.
  base::Result<void> outcome = co_await stop_requested(serve, signals);
  // The grace is measured on the system clock and not on `clock`, so it passes in real time
  // whichever clock the caller supplied.
  auto stopping =
      base::stop_tasks(std::move(background), base::SystemClock::instance(), TASKS_GRACE);
  (void)co_await std::move(stopping);
  // The router goes before the endpoint it runs on, and the handshake counts are read while that
  // endpoint is still open.
  co_await router.shutdown(ROUTER_GRACE);
  const transport::HandshakeCounts handshakes = co_await node.endpoint.handshake_counts();
  handshakes_logger().debug("{}{} Retries sent, {} Initials held, {} not held, {} ignored, {} held "
                            "expired, {} evicted, {} stalled",
                            HANDSHAKES_LOG_PREFIX, handshakes.retries_sent,
                            handshakes.initials_held, handshakes.initials_not_held,
                            handshakes.initials_ignored, handshakes.held_expired,
                            handshakes.evicted, handshakes.stalled);
  co_await mesh::close_mesh_endpoint(node.endpoint, clock);
  co_return outcome;
}

} // namespace quorvel::control
