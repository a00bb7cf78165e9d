#include "quorvel/mesh/network_map/network_map_watch.h"

#include "quorvel/mesh/control_client/control_refused.h"
#include "quorvel/mesh/control_client/control_retry.h"
#include "quorvel/mesh/control_client/network_watch.h"
#include "quorvel/mesh/node/network_map_file.h"
#include "quorvel/mesh/rules/access/rules_views.h"
#include "quorvel/mesh/rules/client/rules_sync_task.h"

#include "quorvel/base/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

namespace quorvel::mesh {
namespace asio = boost::asio;

namespace {

base::log::Logger map_logger() {
  return base::log::Logger(std::string(NETWORK_MAP_LOG_TARGET));
}

// What the watch's consumer hears of, in one queue so that it handles one thing at a time:
// the rules changed; `serving` changed (or its owner went); an answer of watch number `stream`
// (answers of an earlier watch are stale and skipped).
struct KeeperChanged {};
struct ServingChanged {
  std::uint64_t version = 0;
  bool gone = false;
};
struct StreamAnswer {
  std::uint64_t stream = 0;
  base::Result<proto::PeerMapReply> reply;
};
using MapWatchItem = std::variant<KeeperChanged, ServingChanged, StreamAnswer>;
using MapWatchItems = asio::experimental::channel<void(boost::system::error_code, MapWatchItem)>;
constexpr std::size_t MAP_WATCH_ITEM_SLOTS = 4;

struct WatchInputs {
  MeshNode node;
  ControlPlaneAddress control;
  std::shared_ptr<const base::WatchValue<bool>> serving;
  std::optional<std::filesystem::path> state_folder;
  std::shared_ptr<RulesKeeper> keeper;
  std::shared_ptr<NetworkMapChannel> map;
};

NetworkId network_of(const crypto::EndpointId& control) {
  NetworkId network{};
  std::ranges::copy(control.bytes(), network.begin());
  return network;
}

proto::PeerMap under_rules(const WatchInputs& in, const proto::PeerMap& received) {
  return gate_view_by_rules(*in.keeper, received, in.node.endpoint.id(),
                            in.node.runtime.clock->unix_time_ms());
}

// Waits until the task is stopped.
asio::awaitable<void> park() {
  asio::experimental::channel<void(boost::system::error_code)> parked(
      co_await asio::this_coro::executor);
  (void)co_await parked.async_receive(asio::as_tuple(asio::use_awaitable));
}

// Takes the item by reference: g++ 12 destroys a temporary argument of a coroutine twice when
// it is made inside a co_await expression, so callers name theirs.
asio::awaitable<bool> send_item(MapWatchItems& items, MapWatchItem& item) {
  auto [code] = co_await items.async_send(boost::system::error_code{}, std::move(item),
                                          asio::as_tuple(asio::use_awaitable));
  co_return !code;
}

asio::awaitable<void> pump_keeper_changes(base::BroadcastReceiver<std::uint64_t> changes,
                                          std::shared_ptr<MapWatchItems> items) {
  for (;;) {
    auto change = co_await changes.next();
    if (!change) {
      if (change.error().is(base::ErrorKind::Cancelled)) {
        co_return;
      }
      // A keeper without notifications changes nothing more; ending would stop the watch.
      co_await park();
      co_return;
    }
    MapWatchItem item = KeeperChanged{};
    if (!co_await send_item(*items, item)) {
      co_return;
    }
  }
}

asio::awaitable<void> pump_serving(std::shared_ptr<const base::WatchValue<bool>> serving,
                                   std::shared_ptr<MapWatchItems> items) {
  if (!serving) {
    co_await park();
    co_return;
  }
  std::uint64_t seen = serving->current().version;
  for (;;) {
    auto next = co_await serving->changed_since(seen);
    if (!next) {
      co_return;
    }
    if (next->version != seen) {
      seen = next->version;
      MapWatchItem item = ServingChanged{seen, false};
      if (!co_await send_item(*items, item)) {
        co_return;
      }
    }
    if (next->closed) {
      MapWatchItem item = ServingChanged{seen, true};
      (void)co_await send_item(*items, item);
      co_await park();
      co_return;
    }
  }
}

// Hands every answer of `watch` to `items`, the last one (a failure or a refusal) included,
// then waits to be stopped.
asio::awaitable<void> pump_stream(NetworkWatch& watch, std::shared_ptr<MapWatchItems> items,
                                  std::uint64_t stream) {
  for (;;) {
    base::Result<proto::PeerMapReply> reply = co_await watch.next();
    const bool last = !reply || std::holds_alternative<proto::PeerMapReply::Refused>(reply->value);
    MapWatchItem item = StreamAnswer{stream, std::move(reply)};
    if (!co_await send_item(*items, item) || last) {
      break;
    }
  }
  co_await park();
}

void publish_live_map(const WatchInputs& in, proto::PeerMap map) {
  if (in.state_folder) {
    const std::optional<proto::PeerMap>& published = in.map->current().value.peer_map;
    if (!(published && *published == map)) {
      base::Result<void> saved =
          write_network_map_file(*in.state_folder, network_of(in.control.id), map);
      if (!saved) {
        map_logger().warn(COULD_NOT_SAVE_NETWORK_MAP, saved.error());
      }
    }
  }
  in.map->set(NetworkMapState{std::move(map), true, false});
}

// Takes the items of watch number `stream` until it fails (the failure) or `serving` changes
// (none: watch again at once). The latest map received is seen under the rules after every
// answer and every change of the rules; a map that differs from the last of this watch is
// published.
asio::awaitable<std::optional<base::Error>>
consume_stream(const WatchInputs& in, MapWatchItems& items, std::uint64_t stream,
               std::uint64_t serving_seen, std::uint32_t& failures) {
  std::optional<proto::PeerMap> received;
  std::optional<proto::PeerMap> given;
  for (;;) {
    auto [code, item] = co_await items.async_receive(asio::as_tuple(asio::use_awaitable));
    if (code) {
      co_return base::Error("the map watch was stopped", base::ErrorKind::Cancelled);
    }
    if (auto* changed = std::get_if<ServingChanged>(&item)) {
      if (changed->gone) {
        co_return base::Error(std::string(SERVING_NOT_SAID));
      }
      if (changed->version > serving_seen) {
        co_return std::nullopt;
      }
      continue;
    }
    if (auto* answer = std::get_if<StreamAnswer>(&item)) {
      if (answer->stream != stream) {
        continue;
      }
      if (!answer->reply) {
        co_return std::move(answer->reply.error());
      }
      if (auto* refused = std::get_if<proto::PeerMapReply::Refused>(&answer->reply->value)) {
        co_return ControlRefused{std::move(refused->error)}.to_error();
      }
      received = std::move(std::get<proto::PeerMapReply::Map>(answer->reply->value).map);
    }
    if (!received) {
      continue;
    }
    proto::PeerMap seen = under_rules(in, *received);
    if (given == seen) {
      continue;
    }
    given = seen;
    failures = 0;
    publish_live_map(in, std::move(seen));
  }
}

// One watch from its opening to its end; the watch is closed when this returns.
asio::awaitable<std::optional<base::Error>> watch_once(const WatchInputs& in,
                                                       std::shared_ptr<MapWatchItems> items,
                                                       std::uint64_t stream,
                                                       std::uint32_t& failures) {
  using namespace asio::experimental::awaitable_operators;
  const base::WatchValue<bool>::Seen serving =
      in.serving ? in.serving->current() : base::WatchValue<bool>::Seen{};
  auto opening = open_network_stream(in.node, in.control, MAP_WATCH_CONNECT_LIMIT, serving.value);
  base::Result<NetworkWatch> opened = co_await std::move(opening);
  if (!opened) {
    co_return std::move(opened.error());
  }
  auto ended = co_await (pump_stream(*opened, items, stream) ||
                         consume_stream(in, *items, stream, serving.version, failures));
  if (ended.index() == 0) {
    co_return base::Error("the map watch was stopped", base::ErrorKind::Cancelled);
  }
  co_return std::move(std::get<1>(ended));
}

// Sees the published map again at every change of the rules until it returns; stale answers
// and changes of `serving` are left for the next watch to find out for itself.
asio::awaitable<void> recheck_on_rules_changes(const WatchInputs& in, MapWatchItems& items) {
  for (;;) {
    auto [code, item] = co_await items.async_receive(asio::as_tuple(asio::use_awaitable));
    if (code) {
      co_return;
    }
    if (std::holds_alternative<KeeperChanged>(item)) {
      (void)recheck_published_map(*in.map, *in.keeper, in.node.endpoint.id(),
                                  in.node.runtime.clock->unix_time_ms());
    }
  }
}

asio::awaitable<void> pause(const WatchInputs& in, MapWatchItems& items,
                            base::Clock::duration delay) {
  using namespace asio::experimental::awaitable_operators;
  (void)co_await (in.node.runtime.clock->wait_for(delay) || recheck_on_rules_changes(in, items));
}

// The watch loop; ends only when this device is not enrolled and no member by the rules.
asio::awaitable<void> watch_loop(WatchInputs in, std::shared_ptr<MapWatchItems> items) {
  std::uint32_t failures = 0;
  std::uint64_t stream = 0;
  for (;;) {
    std::optional<base::Error> failure = co_await watch_once(in, items, ++stream, failures);
    if (!failure) {
      continue;
    }
    if (control_refusal_code(*failure) == proto::ControlErrorCode::NotEnrolled) {
      if (in.state_folder) {
        remove_network_map_file(*in.state_folder);
      }
      in.map->set(NetworkMapState{std::nullopt, false, true});
      if (!is_network_member_device(*in.keeper, in.node.endpoint.id())) {
        in.map->close();
        co_return;
      }
      co_await pause(in, *items, NOT_ENROLLED_PAUSE);
      continue;
    }
    map_logger().debug(WAITING_FOR_NETWORK_MAP, *failure);
    NetworkMapState state = in.map->current().value;
    if (state.live) {
      state.live = false;
      in.map->set(std::move(state));
    }
    co_await pause(in, *items, control_watch_backoff(failures));
    failures = failures == UINT32_MAX ? failures : failures + 1;
  }
}

asio::awaitable<base::Result<void>> run_network_map_watch(WatchInputs in) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  auto items = std::make_shared<MapWatchItems>(executor, MAP_WATCH_ITEM_SLOTS);
  // Subscribed before the first attempt: what changes while no watch is open is seen by the
  // pauses and by the next watch.
  base::BroadcastReceiver<std::uint64_t> changes = in.keeper->subscribe(executor);
  std::shared_ptr<const base::WatchValue<bool>> serving = in.serving;
  co_await (pump_keeper_changes(std::move(changes), items) ||
            pump_serving(std::move(serving), items) || watch_loop(std::move(in), items));
  co_return base::ok();
}

} // namespace

bool recheck_published_map(NetworkMapChannel& channel, const RulesKeeper& keeper,
                           const crypto::EndpointId& me, std::uint64_t now) {
  NetworkMapState state = channel.current().value;
  if (!state.peer_map) {
    return false;
  }
  proto::PeerMap seen = gate_view_by_rules(keeper, *state.peer_map, me, now);
  if (seen == *state.peer_map) {
    return false;
  }
  state.peer_map = std::move(seen);
  channel.set(std::move(state));
  return true;
}

NetworkMapWatch start_network_map_watch(MeshNode node, ControlPlaneAddress control,
                                        std::shared_ptr<const base::WatchValue<bool>> serving,
                                        std::optional<std::filesystem::path> state_folder,
                                        std::shared_ptr<RulesKeeper> keeper) {
  NetworkMapState first;
  if (state_folder) {
    if (std::optional<proto::PeerMap> saved =
            read_network_map_file<proto::PeerMap>(*state_folder, network_of(control.id))) {
      first.peer_map = gate_view_by_rules(*keeper, *saved, node.endpoint.id(),
                                          node.runtime.clock->unix_time_ms());
    }
  }
  auto map = std::make_shared<NetworkMapChannel>(std::move(first));
  WatchInputs inputs{std::move(node),         std::move(control), std::move(serving),
                     std::move(state_folder), std::move(keeper),  map};
  return NetworkMapWatch{map, run_network_map_watch(std::move(inputs))};
}

} // namespace quorvel::mesh
