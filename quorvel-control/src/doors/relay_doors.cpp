/*
 * Keeps a door, an extra mesh endpoint, open for the relay lists that networks use and the main
 * endpoint does not already serve. A loop runs one pass after another, woken by a change broadcast
 * or a timer; a pass reads the lists in use, sends unused doors off to close after a grace, and
 * opens the missing ones. The keeper's maps are touched by one pass at a time. When the loop ends,
 * the closing doors are finished before the held ones.
 */
#include "quorvel/control/doors/relay_doors.h"

#include "server/admin_support.h"

#include "quorvel/control/relays/own_relays.h"
#include "quorvel/control/server/protocol_service.h"

#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/relays/relay_entries.h"
#include "quorvel/mesh/relays/relay_probe.h"

#include "quorvel/base/awaitable_operators.h"
#include "quorvel/base/broadcast.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <utility>
#include <variant>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;
using namespace base::awaitable_operators;
using RelayUrls = std::vector<std::string>;

// After DOOR_CLOSE_GRACE, the door closes; the door task does not wait for it. A stop ends the
// grace early: the door still closes.
asio::awaitable<base::Result<void>> close_door_later(Door door, base::Clock& clock) {
  // With throwing off, a stop shows up as a failed wait. Otherwise the next co_await would throw
  // and the door would stay open.
  co_await asio::this_coro::throw_if_cancelled(false);
  (void)co_await clock.wait_for(DOOR_CLOSE_GRACE);
  co_await door.close();
  co_return base::ok();
}

// A service of the main endpoint on a door: it serves the door's connections, and a door's
// router that shuts down leaves it running for the main endpoint and the other doors.
class SharedHandler final : public transport::ProtocolHandler {
public:
  explicit SharedHandler(std::shared_ptr<transport::ProtocolHandler> inner)
      : inner_(std::move(inner)) {}
  asio::awaitable<base::Result<transport::Connection>>
  accepting(transport::Incoming incoming) override {
    return inner_->accepting(std::move(incoming));
  }
  asio::awaitable<base::Result<void>> accept(transport::Connection connection) override {
    return inner_->accept(std::move(connection));
  }
  asio::awaitable<void> shutdown() override { co_return; }

private:
  std::shared_ptr<transport::ProtocolHandler> inner_;
};

// Holds the open doors and brings them in line with the relay lists in use, pass by pass. A pass
// that fails to open a door leaves no entry for it, so the next pass tries again.
class DoorKeeper {
public:
  DoorKeeper(RelayDoorsSetup setup, const asio::any_io_executor& executor)
      : setup_(std::move(setup)), closing_(std::make_shared<base::StopSource>(executor)) {}

  asio::awaitable<void> pass() {
    asio::awaitable<base::Result<std::vector<RelayUrls>>> reading = read_relays();
    base::Result<std::vector<RelayUrls>> in_use = co_await std::move(reading);
    // A failed read changes nothing: treating it as an empty list would close every door.
    if (!in_use) {
      door_logger().warn(READING_DOOR_RELAYS_FAILED, in_use.error().chain_text());
      co_return;
    }
    std::vector<RelayUrls> unused;
    // Keys are gathered first because erasing from the map while looping over it would invalidate
    // the iterator.
    for (const auto& [relays, door] : doors_) {
      if (std::find(in_use->begin(), in_use->end(), relays) == in_use->end()) {
        unused.push_back(relays);
      }
    }
    for (const RelayUrls& relays : unused) {
      // The door is taken out before its entry is erased. If a network returns to these relays
      // during the grace, a later pass opens a new door beside the closing one.
      Door door = std::move(doors_.at(relays));
      doors_.erase(relays);
      door_logger().with("relay", door_relays_text(relays)).info("{}", DOOR_CLOSING);
      // The task keeps the stop source to its end, also when a stop abandons it.
      closing_->spawn("closing a door", close_door_later(std::move(door), clock()),
                      [closing = closing_](base::Result<void>) {});
    }
    for (const RelayUrls& relays : *in_use) {
      if (doors_.contains(relays)) {
        continue;
      }
      // The first relay stands for the whole list, so a list must hold at least one.
      asio::awaitable<bool> asking = served_already(relays.front());
      if (co_await std::move(asking)) {
        continue;
      }
      asio::awaitable<base::Result<Door>> opening = setup_.open(relays);
      base::Result<Door> door = co_await std::move(opening);
      // One relay list that cannot be opened does not keep the others from being tried.
      if (!door) {
        door_logger()
            .with("relays", door_relays_text(relays))
            .warn(DOOR_OPEN_FAILED, door.error().chain_text());
        continue;
      }
      door_logger().with("relay", door_relays_text(relays)).info("{}", DOOR_OPEN);
      doors_.emplace(relays, std::move(*door));
    }
  }

  // Closes the doors still in their grace at once, then the held ones.
  asio::awaitable<void> close_all() {
    (void)co_await closing_->stop(clock(), DOOR_CLOSE_GRACE + mesh::NODE_CLOSE_LIMIT);
    for (auto& [relays, door] : doors_) {
      co_await door.close();
    }
    doors_.clear();
  }

  base::Clock& clock() { return setup_.parts.clock; }

private:
  // Whether the control plane's endpoint is on `relay` already (see relay_doors.h).
  asio::awaitable<bool> served_already(const std::string& relay) {
    // Without a way to ask, no relay counts as served and each list in use gets a door.
    if (!setup_.present) {
      co_return false;
    }
    const base::Clock::time_point now = clock().now();
    const auto found = served_.find(relay);
    // A yes is reused until DOOR_PASS_INTERVAL has gone by, so a burst of changes does not ask the
    // relay on each pass. A no is not kept.
    if (found != served_.end() && now - found->second < DOOR_PASS_INTERVAL) {
      co_return true;
    }
    asio::awaitable<base::Result<bool>> asking = setup_.present(relay);
    const base::Result<bool> present = co_await std::move(asking);
    // A failed question counts as a no, so the door is opened. Dropping the entry also lets the
    // notice below be logged again once the relay is served anew.
    if (!present || !*present) {
      served_.erase(relay);
      co_return false;
    }
    if (found == served_.end()) {
      door_logger()
          .with("relay", door_relays_text(std::span<const std::string>(&relay, 1)))
          .info("{}", DOOR_NOT_NEEDED);
    }
    served_.insert_or_assign(relay, now);
    co_return true;
  }

  asio::awaitable<base::Result<std::vector<RelayUrls>>> read_relays() {
    // The reader carries its own copy of the default relays, so it does not depend on the keeper
    // while it runs on the store.
    auto read = [defaults = setup_.default_relays](Store& store) {
      return list_network_own_relays(store, defaults);
    };
    co_return co_await on_store(setup_.parts.store, std::move(read));
  }

  RelayDoorsSetup setup_;
  // The key is the list in its given order, so the same relays in another order make a separate
  // door.
  std::map<RelayUrls, Door> doors_;
  // The doors that no network uses any more, closing after their grace.
  std::shared_ptr<base::StopSource> closing_;
  // Relay texts found served by the main endpoint, with when they were last asked.
  std::map<std::string, base::Clock::time_point> served_;
};

} // namespace

const base::log::Logger& door_logger() {
  static const base::log::Logger logger{std::string(DOOR_LOG_TARGET)};
  return logger;
}

// For log lines: whatever follows a '#' in a relay text is cut off, so "r1#x" and "r2" show as
// "r1, r2". A text without '#' is shown whole.
std::string door_relays_text(std::span<const std::string> relays) {
  std::vector<std::string_view> shown;
  for (const std::string& relay : relays) {
    shown.push_back(std::string_view(relay).substr(0, relay.find('#')));
  }
  return fmt::format("{}", fmt::join(shown, ", "));
}

asio::awaitable<base::Result<void>> run_relay_doors(RelayDoorsSetup setup) {
  // A stop ends the task at its next wait, by the failure of that wait.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto executor = co_await asio::this_coro::executor;
  // Subscribed before the first pass, so that no change is missed.
  base::BroadcastReceiver<std::string> changes = setup.parts.live->changes.subscribe(executor);
  // Moves the setup away, so the subscription above has to read from it first.
  DoorKeeper keeper(std::move(setup), executor);
  for (;;) {
    co_await keeper.pass();
    asio::awaitable<base::Result<base::BroadcastItem<std::string>>> next = changes.next();
    // Whichever comes first leads to the next pass: a change on the broadcast, index 0, or the
    // interval running out, index 1. The timer also brings the retries for doors that failed to
    // open.
    auto raced = co_await (std::move(next) || keeper.clock().wait_for(DOOR_PASS_INTERVAL));
    if (raced.index() == 1) {
      if (!std::get<1>(raced)) {
        // Stopped while waiting.
        break;
      }
      continue;
    }
    if (!std::get<0>(raced)) {
      // The broadcast closed, or the task was stopped.
      break;
    }
  }
  co_await keeper.close_all();
  co_return base::ok();
}

// Returns a function that binds one endpoint per call for the given relays and serves the shared
// routes on it. The function holds `key` by reference, so the key must outlive it.
DoorOpener mesh_door_opener(mesh::NodeRuntime runtime, std::vector<std::string> protocols,
                            std::vector<transport::ProtocolRoute> routes,
                            const mesh::DeviceKey& key) {
  // Wrapped once here, so that the doors share the same handlers and shutting down one door's
  // router does not stop them.
  for (transport::ProtocolRoute& route : routes) {
    route.handler = std::make_shared<SharedHandler>(std::move(route.handler));
  }
  return
      [runtime = std::move(runtime), protocols = std::move(protocols), routes = std::move(routes),
       &key](RelayUrls relays) -> asio::awaitable<base::Result<Door>> {
        asio::awaitable<base::Result<mesh::MeshNode>> binding =
            mesh::bind_mesh_endpoint(runtime, protocols, std::nullopt, std::move(relays), {}, key,
                                     false, control_plane_transport());
        base::Result<mesh::MeshNode> node = co_await std::move(binding);
        if (!node) {
          co_return std::move(node.error());
        }
        auto router = std::make_shared<transport::Router>(
            transport::Router::spawn(runtime.executor, node->endpoint, routes, *runtime.clock));
        Door door;
        // The closure owns the router and a handle on the endpoint, so the door works for as long
        // as its close function is kept. The router shuts down first, while the endpoint is still
        // there for its connections.
        door.close = [router, endpoint = node->endpoint,
                      clock = runtime.clock]() -> asio::awaitable<void> {
          (void)co_await router->shutdown(DOOR_CLOSE_GRACE);
          co_await mesh::close_mesh_endpoint(endpoint, *clock);
        };
        co_return door;
      };
}

// Copies the id out of the key, so unlike the opener it does not need the key later. A relay text
// that cannot be parsed is an error, which the keeper takes as not served.
DoorPresence mesh_door_presence(mesh::NodeRuntime runtime, const mesh::DeviceKey& key) {
  return [runtime = std::move(runtime),
          id = key.id()](std::string relay) -> asio::awaitable<base::Result<bool>> {
    base::Result<transport::RelayConfig> config = mesh::parse_relay_entry(relay);
    if (!config) {
      co_return std::move(config.error());
    }
    asio::awaitable<base::Result<bool>> asking =
        mesh::relay_holds_session(std::move(*config), runtime, id);
    co_return co_await std::move(asking);
  };
}

std::vector<std::string> default_relay_texts(const mesh::NodeRuntime& runtime) {
  std::vector<std::string> texts;
  for (const transport::RelayConfig& relay : runtime.public_services.relays) {
    texts.push_back(relay.url.text());
  }
  return texts;
}

} // namespace quorvel::control
