/*
 * Runs the packet engine as one loop that handles its inputs one at a time. Small tasks watch the
 * map, the settings, the adapter's state and the clock, and push wakes into the inbox; a wake
 * carries no value, so its handler reads the current one. The loop drains the inbox, then a
 * bounded share of the adapter's packets, and sleeps only when both had nothing.
 * start_packet_engine builds the watches shared by the link, the engine and the handle before it
 * spawns the loop, and stop_packet_engine ends the loop before the tasks it has started.
 */
#include "quorvel/network/engine/engine_loop.h"

#include "quorvel/network/dns_transport/dns_over_tcp.h"
#include "quorvel/network/engine/bypass_addresses.h"
#include "quorvel/network/engine/exits.h"

#include "quorvel/mesh/rules/keeper/network_https_authorities.h"

#include "quorvel/base/overloaded.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <functional>

namespace quorvel::network {
namespace {

namespace asio = boost::asio;

constexpr std::chrono::seconds STOP_GRACE{2};

template <class T>
asio::awaitable<base::Result<void>>
forward_changes(std::shared_ptr<const base::WatchValue<T>> watch,
                std::shared_ptr<EngineInbox> inbox, EngineWake wake) {
  // Only versions after this one ring. A value already there is not reported, which is why
  // start_packet_engine pushes the first wakes for the map, the adapter's state and the exit
  // report itself.
  std::uint64_t seen = watch->current().version;
  for (;;) {
    base::Result<typename base::WatchValue<T>::Seen> next = co_await watch->changed_since(seen);
    if (!next) {
      co_return next.error();
    }
    // A closing watch can return without a new version, which is no change; a last change that
    // arrives with the close is still pushed before the task ends.
    if (next->version != seen) {
      seen = next->version;
      inbox->push(wake);
    }
    if (next->closed) {
      co_return base::Result<void>();
    }
  }
}

// Keeps `copy` equal to `source`, for a link setting that the service owns.
template <class T>
asio::awaitable<base::Result<void>> mirror(std::shared_ptr<const base::WatchValue<T>> source,
                                           std::shared_ptr<base::WatchValue<T>> copy) {
  typename base::WatchValue<T>::Seen seen = source->current();
  for (;;) {
    copy->set(seen.value);
    base::Result<typename base::WatchValue<T>::Seen> next =
        co_await source->changed_since(seen.version);
    if (!next) {
      co_return next.error();
    }
    // A close that comes with a new version goes round once more, so that the last value reaches
    // `copy` before the task ends.
    if (next->closed && next->version == seen.version) {
      co_return base::Result<void>();
    }
    seen = std::move(*next);
  }
}

asio::awaitable<base::Result<void>>
forward_rules_changes(base::BroadcastReceiver<std::uint64_t> changes,
                      std::shared_ptr<EngineInbox> inbox) {
  for (;;) {
    base::Result<base::BroadcastItem<std::uint64_t>> change = co_await changes.next();
    if (!change) {
      co_return change.error();
    }
    inbox->push(EngineWake::Rules);
  }
}

// Ticks at once, then once per period; a tick missed while the loop was busy still comes.
asio::awaitable<base::Result<void>> tick(base::Clock& clock, base::Clock::duration period,
                                         std::shared_ptr<EngineInbox> inbox, EngineWake wake) {
  base::Clock::time_point next = clock.now();
  for (;;) {
    if (base::Result<void> waited = co_await clock.wait_until(next); !waited) {
      co_return waited.error();
    }
    inbox->push(wake);
    // Counted from the due time and not from now, so that lateness does not add up: with a period
    // of 10 s, a tick that comes at 13 instead of 10 is followed by one at 20, not 23.
    next += period;
  }
}

void on_network_map(Engine& engine, const std::shared_ptr<const mesh::NetworkMapChannel>& map_watch,
                    base::WatchValue<ip::AdapterValue>& adapter,
                    const std::shared_ptr<const base::WatchValue<bool>>& names) {
  engine.map = map_watch ? map_watch->current().value.peer_map : std::nullopt;
  if (engine.resolver) {
    engine.resolver->set_network_map(engine.map);
  }
  ip::AdapterValue plan = adapter_plan_of(engine.map, names && names->current().value);
  // A wake does not mean that the plan changed, so the watch is left alone when the new plan
  // equals the old one.
  if (!(adapter.current().value == plan)) {
    adapter.set(std::move(plan));
  }
  apply_rules_to_engine(engine);
}

// One run of DNS on the resolver's addresses; it ends when a later generation starts. It binds
// only once the run before it has closed its sockets: the prefix's address stays the same from
// one run to the next, and a listener still open there would keep the port.
asio::awaitable<base::Result<void>>
serve_dns_generation(std::shared_ptr<ResolverShared> resolver,
                     std::vector<base::IpAddress> addresses, base::Clock& clock,
                     std::shared_ptr<base::WatchValue<std::uint64_t>> generation,
                     std::shared_ptr<base::WatchValue<std::uint64_t>> closed, std::uint64_t mine) {
  using namespace asio::experimental::awaitable_operators;
  // Waits until `watch`'s value is `done`, or the watch closes.
  auto wait_until =
      [](std::shared_ptr<base::WatchValue<std::uint64_t>> watch,
         std::function<bool(std::uint64_t)> done) -> asio::awaitable<base::Result<void>> {
    // The version is read before the value, so a change that falls between the two makes
    // changed_since return at once instead of being slept through.
    std::uint64_t seen = watch->current().version;
    while (!done(watch->current().value)) {
      auto next = co_await watch->changed_since(seen);
      if (!next) {
        co_return next.error();
      }
      if (next->closed) {
        co_return base::Result<void>();
      }
      seen = next->version;
    }
    co_return base::Result<void>();
  };
  // Run 3 waits until `closed` has reached 2, which is when run 2 has let go of its sockets.
  const std::function<bool(std::uint64_t)> before_closed = [mine](std::uint64_t last) {
    return last >= mine - 1;
  };
  const std::function<bool(std::uint64_t)> superseded = [mine](std::uint64_t now) {
    return now != mine;
  };
  base::Result<void> before = co_await wait_until(closed, before_closed);
  if (!before) {
    co_return before.error();
  }
  // A newer generation may have started during the wait. Say runs 2 and 3 both wait for run 1: run
  // 2 then finds 3 here, skips serving and still sets `closed` to 2, without which run 3 would
  // wait on.
  if (generation->current().value == mine) {
    (void)co_await (run_dns_over_tcp(std::move(resolver), std::move(addresses), clock) ||
                    wait_until(generation, superseded));
  }
  // Comes after run_dns_over_tcp has ended, since `||` also waits for the side it cancels; set any
  // earlier, it would let the next run bind while the port is still held.
  closed->set(mine);
  co_return base::Result<void>();
}

// The resolver listens where the adapter's actual /20 puts its address, and on the network's
// prefix with ::35.
void keep_dns_listeners(Engine& engine, const std::optional<base::Ipv4Address>& adapter_block) {
  if (!engine.resolver || !engine.dns_tasks || !engine.map || !adapter_block) {
    return;
  }
  // The adapter's IPv4 block can differ from the map's, so only that part is replaced; the IPv6
  // address comes from the map's own ranges.
  proto::NetworkRanges actual = engine.map->ranges;
  actual.v4 = *adapter_block;
  std::vector<base::IpAddress> addresses{resolver_ipv4_address(actual),
                                         resolver_ipv6_address(engine.map->ranges)};
  // The adapter's state can be reported again with the same block, and that must not restart the
  // listeners.
  if (addresses == engine.dns_addresses) {
    return;
  }
  engine.dns_addresses = addresses;
  // Setting the new number ends the run before it. It is set ahead of the spawn because a run that
  // does not find its own number in `dns_generation` skips serving.
  const std::uint64_t mine = engine.dns_generation->current().value + 1;
  engine.dns_generation->set(mine);
  engine.dns_tasks->spawn("DNS over TCP",
                          serve_dns_generation(engine.resolver, std::move(addresses), *engine.clock,
                                               engine.dns_generation, engine.dns_closed, mine));
}

void on_adapter_state(Engine& engine) {
  if (!engine.adapter.watches.status) {
    return;
  }
  // A copy kept to the end of the function, because `state` points into it.
  const ip::NetLinkStatus status = engine.adapter.watches.status->current().value;
  const ip::NetReply::Status* state =
      std::visit(base::Overloaded{
                     [](const std::string& failure) -> const ip::NetReply::Status* {
                       // Empty until the link has failed once.
                       if (!failure.empty()) {
                         engine_log().info("{}", failure);
                       }
                       return nullptr;
                     },
                     [](const ip::NetReply::Status& ready) { return &ready; },
                 },
                 status);
  const bool ready = state != nullptr;
  // Set only when it differs, so that repeated reports of the same state do not disturb those who
  // watch it.
  if (engine.adapter_ready && engine.adapter_ready->current().value != ready) {
    engine.adapter_ready->set(ready);
  }
  // While the adapter is not ready, the resolver keeps its last range and the DNS listeners stay
  // as they are.
  if (state == nullptr) {
    return;
  }
  if (engine.resolver) {
    engine.resolver->set_adapter_ipv4_range(state->ipv4_range);
  }
  keep_dns_listeners(engine, state->ipv4_range);
  for (const std::string& problem : state->problems) {
    engine_log().info("{}", problem);
  }
}

struct LoopInputs {
  std::shared_ptr<const mesh::NetworkMapChannel> network_map;
  std::shared_ptr<const base::WatchValue<bool>> network_names;
  std::shared_ptr<base::WatchValue<ip::AdapterValue>> adapter;
  // The link's packets from the adapter, which the loop takes itself.
  std::shared_ptr<ip::IncomingPackets> incoming;
};

// Takes over the input and handles it to the end before the loop goes on. The static_assert stops
// the build if EngineInput gains a type that has no branch here.
void handle_input(Engine& engine, const LoopInputs& inputs, EngineInput input) {
  std::visit(
      [&](auto& value) {
        using Value = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Value, base::Bytes>) {
          route_adapter_packet(engine, std::move(value));
        } else if constexpr (std::is_same_v<Value, EngineEvent>) {
          handle_engine_event(engine, std::move(value));
        } else {
          static_assert(std::is_same_v<Value, EngineWake>);
          switch (value) {
          case EngineWake::NetworkMap:
            on_network_map(engine, inputs.network_map, *inputs.adapter, inputs.network_names);
            return;
          case EngineWake::AdapterState:
            on_adapter_state(engine);
            return;
          case EngineWake::Rules:
          case EngineWake::SubnetSwitch:
          case EngineWake::RelayAddresses:
          case EngineWake::ExitSetting:
            apply_rules_to_engine(engine);
            return;
          case EngineWake::ExitReport:
            update_exit_status(engine);
            return;
          case EngineWake::BypassTick:
            start_bypass_address_check(engine);
            return;
          case EngineWake::RouteReport:
            publish_route_state(engine);
            return;
          // The rules come second, so that they are applied to the peers left after the closing.
          case EngineWake::IdleTick:
            close_idle_peers(engine);
            apply_rules_to_engine(engine);
            return;
          }
        }
      },
      input);
}

void route_adapter_packets(Engine& engine, std::vector<base::Bytes>& packets) {
  for (base::Bytes& packet : packets) {
    route_adapter_packet(engine, std::move(packet));
  }
}

// Routes the adapter's packets that wait in the link's queue, at most ADAPTER_PACKETS_PER_PASS
// and the rest of the run that reaches it; how many runs there were.
std::size_t route_waiting_packets(Engine& engine, ip::IncomingPackets& incoming) {
  const LinkRuns::Pass pass(engine.link_runs);
  std::size_t runs = 0;
  std::size_t routed = 0;
  // The limit is tested before a run is taken, not within it: were it 256, with runs of 100
  // packets, three runs and 300 packets would be routed. Stopping there gives the inbox its turn
  // when the adapter delivers without a break.
  while (
      routed < ADAPTER_PACKETS_PER_PASS &&
      incoming.try_receive([&](boost::system::error_code error, std::vector<base::Bytes> packets) {
        if (!error) {
          routed += packets.size();
          route_adapter_packets(engine, packets);
        }
      })) {
    ++runs;
  }
  return runs;
}

// The loop takes the adapter's packets from the link's queue itself, rather than through a task
// that moves them into the inbox: a hand-off less for every packet, and no ring per packet.
// Packets and the inbox's inputs keep their own orders.
asio::awaitable<base::Result<void>> run_engine_loop(std::shared_ptr<Engine> engine,
                                                    LoopInputs inputs) {
  const std::shared_ptr<EngineInbox> inbox = engine->inbox;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  for (;;) {
    // Read before take_all: an input pushed after the inbox was emptied then has a newer version
    // than `rung`, and the wait below returns at once. Read afterwards, the version could already
    // include that input, and the loop would sleep with it queued.
    const std::uint64_t rung = inbox->bell().current().version;
    std::deque<EngineInput> queued = inbox->take_all();
    for (EngineInput& input : queued) {
      handle_input(*engine, inputs, std::move(input));
    }
    // `queued` still holds its moved-from elements, so `empty` tells whether anything was taken.
    // After any work the loop looks again before it sleeps, as more may have come meanwhile.
    if (route_waiting_packets(*engine, *inputs.incoming) > 0 || !queued.empty()) {
      continue;
    }
    // Both waits report, so that a packet taken as the bell wins is routed, not lost.
    auto [order, bell_exception, woken, receive_error, packets] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, inbox->bell().changed_since(rung), asio::deferred),
            inputs.incoming->async_receive(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (!receive_error) {
      const LinkRuns::Pass pass(engine->link_runs);
      route_adapter_packets(*engine, packets);
    }
    // Index 0 is the bell. When it rings without an error nothing is handled here, because
    // take_all fetches the inputs in the next round.
    if (order[0] == 0) {
      if (bell_exception) {
        std::rethrow_exception(bell_exception);
      }
      if (!woken) {
        co_return woken.error();
      }
    } else if (receive_error == asio::experimental::error::channel_cancelled ||
               receive_error == asio::error::operation_aborted) {
      // Cancelled first, before the bell: the loop is being stopped.
      co_return base::Error("cancelled", base::ErrorKind::Cancelled);
    } else if (receive_error) {
      // The queue closed: the engine is stopping; the inbox alone remains.
      if (auto later = co_await inbox->bell().changed_since(rung); !later) {
        co_return later.error();
      }
    }
  }
}

} // namespace

// An idle time of 10 minutes gives a check every minute, so a link is closed about a tenth of the
// idle time late at worst; for short idle times SHORTEST_IDLE_CHECK takes over as the lower bound.
base::Clock::duration idle_check_period(base::Clock::duration idle_time) {
  return std::max<base::Clock::duration>(idle_time / 10, SHORTEST_IDLE_CHECK);
}

// Without a map there is no plan; stop_packet_engine sets the same empty value to take the plan
// away.
ip::AdapterValue adapter_plan_of(const std::optional<proto::PeerMap>& map, bool names) {
  if (!map) {
    return std::nullopt;
  }
  return ip::AdapterPlan{map->ranges.v4, map->ranges.v6, map->me.v4,
                         proto::private_ipv6_address(map->ranges, map->me.id), names};
}

// The engine and the spawned tasks keep `clock` by address, so it must outlive them, up to the end
// of stop_packet_engine. The watches in `start` that are tested before use may be null, and the
// loop then gets no wake from them.
EngineHandle start_packet_engine(asio::any_io_executor executor, base::Clock& clock,
                                 EngineStart start) {
  auto adapter = std::make_shared<base::WatchValue<ip::AdapterValue>>();
  auto incoming = std::make_shared<ip::IncomingPackets>(executor, ip::INCOMING_RUNS);
  auto routed = std::make_shared<base::WatchValue<std::vector<proto::Subnet>>>();
  auto exit_request = std::make_shared<base::WatchValue<ip::ExitSetting>>();
  ip::NetSettings settings = ip::constant_net_settings();
  if (start.adapter_names) {
    settings.names = start.adapter_names;
  }
  // `routed` and `exit_request` go to the engine below as well. Both sides have to hold the same
  // two watches, or what one sets would not reach the other.
  settings.networks = routed;
  settings.exit = exit_request;
  std::shared_ptr<base::WatchValue<bool>> strict_copy;
  if (start.strict_subnets) {
    // The link's settings are writable watches; a copy follows the service's.
    strict_copy = std::make_shared<base::WatchValue<bool>>(start.strict_subnets->current().value);
    settings.strict_subnets = strict_copy;
  }
  // Without rules to read them from, the link asks for no authorities.
  std::optional<mesh::AuthoritiesWatching> authorities;
  if (start.keeper && start.trust_https) {
    authorities = mesh::watch_network_https_authorities(start.keeper, start.trust_https);
    settings.authorities = authorities->watch;
  }
  // Started before the engine is filled in, because the engine and the handle both take the link's
  // watches.
  ip::NetPipeLink link = ip::start_net_pipe_link(
      executor, clock, ip::NetLinkTarget{start.net_pipe, ip::NetCallerRole::Client}, adapter,
      settings, incoming);

  auto engine = std::make_shared<Engine>();
  engine->clock = &clock;
  engine->self = start.self;
  engine->connector = std::move(start.connector);
  engine->local_sockets = std::move(start.local_sockets);
  engine->subnet_switch = start.subnet_switch;
  engine->exit_setting = start.exit_setting;
  engine->relay_addresses = start.relay_addresses;
  engine->rules_view = start.rules_view;
  engine->keeper = start.keeper;
  engine->routed_networks = routed;
  engine->exit_request = exit_request;
  engine->route_state = std::make_shared<base::WatchValue<RouteState>>();
  engine->exit_status = std::make_shared<base::WatchValue<std::optional<ExitStatus>>>();
  engine->state_dir = start.state_dir;
  engine->idle_time = start.idle_time;
  engine->adapter = link;
  engine->adapter_ready = start.adapter_ready;
  // The peer, question, DNS and loop tasks have a stop source each, which lets stop_packet_engine
  // end them in order.
  engine->tasks = std::make_shared<base::StopSource>(executor);
  engine->inbox = std::make_shared<EngineInbox>();
  engine->resolver = start.resolver;
  engine->question_tasks = std::make_shared<base::StopSource>(executor);
  engine->dns_tasks = std::make_shared<base::StopSource>(executor);
  // A pair of counters: `dns_generation` names the run that should be serving, and `dns_closed`
  // the last one that has finished with its sockets. The gap between them is what a new run waits
  // out before it binds.
  engine->dns_generation = std::make_shared<base::WatchValue<std::uint64_t>>();
  engine->dns_closed = std::make_shared<base::WatchValue<std::uint64_t>>();

  EngineHandle handle;
  handle.network_map = start.network_map;
  handle.adapter_state = link.watches.status;
  handle.route_state = engine->route_state;
  handle.exit_status = engine->exit_status;
  handle.helper_exit_report = link.watches.record;
  handle.loop_tasks = std::make_shared<base::StopSource>(executor);
  handle.peer_tasks = engine->tasks;
  handle.question_tasks = engine->question_tasks;
  handle.dns_tasks = engine->dns_tasks;
  handle.resolver = start.resolver;
  handle.adapter = adapter;
  handle.incoming = incoming;

  const std::shared_ptr<EngineInbox> inbox = engine->inbox;
  base::StopSource& loop = *handle.loop_tasks;
  for (InputTask& input : start.input_tasks) {
    loop.spawn(std::move(input.name), std::move(input.task));
  }
  auto forward = [&](const auto& watch, EngineWake wake) {
    if (watch) {
      using Watch = typename std::decay_t<decltype(*watch)>;
      // Template deduction does not look through shared_ptr's conversion to a const target, so a
      // writable watch is converted here before forward_changes can deduce its T.
      std::shared_ptr<const Watch> readable = watch;
      loop.spawn("engine input", forward_changes(std::move(readable), inbox, wake));
    }
  };
  forward(start.network_map, EngineWake::NetworkMap);
  // The names flag is part of the adapter's plan, so a change of it goes through on_network_map
  // just as a new map does.
  forward(start.network_names, EngineWake::NetworkMap);
  forward(link.watches.status, EngineWake::AdapterState);
  forward(start.rules_view, EngineWake::Rules);
  forward(start.subnet_switch, EngineWake::SubnetSwitch);
  forward(start.relay_addresses, EngineWake::RelayAddresses);
  forward(start.exit_setting, EngineWake::ExitSetting);
  forward(link.watches.record, EngineWake::ExitReport);
  forward(link.watches.list, EngineWake::RouteReport);
  if (start.keeper) {
    loop.spawn("engine rules", forward_rules_changes(start.keeper->subscribe(executor), inbox));
  }
  if (strict_copy) {
    loop.spawn("engine strict subnets", mirror(start.strict_subnets, strict_copy));
  }
  if (authorities) {
    loop.spawn("HTTPS authorities", std::move(authorities->task));
  }
  loop.spawn("engine bypass tick", tick(clock, BYPASS_CHECK_PERIOD, inbox, EngineWake::BypassTick));
  loop.spawn("engine idle tick",
             tick(clock, idle_check_period(start.idle_time), inbox, EngineWake::IdleTick));
  // What the engine has not seen yet is taken at once.
  inbox->push(EngineWake::NetworkMap);
  inbox->push(EngineWake::AdapterState);
  inbox->push(EngineWake::ExitReport);
  // The coroutine's own copy of `engine` keeps it alive after this function returns; the handle
  // holds only some of its parts.
  loop.spawn("engine main loop",
             run_engine_loop(
                 engine, LoopInputs{start.network_map, start.network_names, adapter, incoming}));
  return handle;
}

// The loop stops first, since it is what starts peer and DNS tasks, and would otherwise add new
// ones to groups already being stopped. Each group gets its own STOP_GRACE, and the results are
// ignored so that one group that fails to stop does not keep the rest from being shut down.
asio::awaitable<void> stop_packet_engine(EngineHandle handle, base::Clock& clock) {
  (void)co_await handle.loop_tasks->stop(clock, STOP_GRACE);
  (void)co_await handle.peer_tasks->stop(clock, STOP_GRACE);
  (void)co_await handle.question_tasks->stop(clock, STOP_GRACE);
  (void)co_await handle.dns_tasks->stop(clock, STOP_GRACE);
  handle.incoming->close();
  // The empty plan is set before the close, so that it is the last value the watch holds.
  handle.adapter->set(std::nullopt);
  handle.adapter->close();
}

} // namespace quorvel::network
