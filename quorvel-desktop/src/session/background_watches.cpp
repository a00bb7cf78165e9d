/*
 * Keeps two long-lived streams from the control plane running, one for port grants and one for the
 * peer map, and publishes to the session what the rules let through. Both share the loop in
 * `keep_watching`, which takes its differences from a struct of static functions. On one
 * connection a reader stores the latest answer and gives a notice, while a publisher wakes on that
 * notice or on a rules change, derives the gated value and publishes it if it differs. A failure
 * of either side ends the connection. The state outlives reconnects, and the wait between attempts
 * is cut short by a new connection generation.
 */
#include "quorvel/desktop/session/background_watches.h"

#include "quorvel/mesh/control_client/control_refused.h"
#include "quorvel/mesh/control_client/network_watch.h"
#include "quorvel/mesh/rules/access/rules_views.h"
#include "quorvel/mesh/rules/client/rules_sync_task.h"

#include "quorvel/proto/exchange.h"
#include "quorvel/proto/network_watch_messages.h"

#include "quorvel/base/broadcast.h"
#include "quorvel/base/notice.h"
#include "quorvel/base/stop_request.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::desktop {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// With throwing on cancellation switched off in these coroutines, a stop shows up as an error of
// this kind. It ends a watch, where other failures lead to a retry.
bool was_cancelled(const base::Error& error) {
  return error.kind() == base::ErrorKind::Cancelled;
}

// What differs between the two watches: how a stream is opened, what its answers carry, how
// the rules gate it and where it is published.
struct PortsWatch {
  using Value = std::vector<proto::PortGrant>;
  using Reply = proto::PortsReply;

  static asio::awaitable<base::Result<mesh::PortGrantsWatch>>
  open(const BackgroundWatchSetup& setup) {
    return mesh::open_port_grants_watch(setup.node, setup.control, WATCH_CONNECT_LIMIT);
  }
  static base::Result<Value> take(Reply reply) {
    // A refusal becomes an ordinary error, so it ends the connection and is retried after a wait
    // like a broken stream.
    if (auto* refused = std::get_if<Reply::Refused>(&reply.value)) {
      return mesh::ControlRefused{std::move(refused->error)}.to_error();
    }
    return std::move(std::get<Reply::Ports>(reply.value).grants);
  }
  static Value derive(const BackgroundWatchSetup& setup, const Value& received) {
    // The result depends on the rules and the time at the moment of the call. That is why the
    // received value is kept as it came and gated afresh on each wake.
    return mesh::gate_ports_by_rules(*setup.keeper, received, setup.node.endpoint.id(),
                                     setup.node.runtime.clock->unix_time_ms());
  }
  static void publish(const BackgroundWatchSetup& setup, Value value) {
    setup.session->publish_allowed_ports(std::move(value));
  }
};

struct MapWatch {
  using Value = proto::PeerMap;
  using Reply = proto::PeerMapReply;

  static asio::awaitable<base::Result<mesh::NetworkWatch>> open(const BackgroundWatchSetup& setup) {
    return mesh::open_network_stream(setup.node, setup.control, WATCH_CONNECT_LIMIT);
  }
  static base::Result<Value> take(Reply reply) {
    if (auto* refused = std::get_if<Reply::Refused>(&reply.value)) {
      return mesh::ControlRefused{std::move(refused->error)}.to_error();
    }
    return std::move(std::get<Reply::Map>(reply.value).map);
  }
  static Value derive(const BackgroundWatchSetup& setup, const Value& received) {
    return mesh::gate_view_by_rules(*setup.keeper, received, setup.node.endpoint.id(),
                                    setup.node.runtime.clock->unix_time_ms());
  }
  static void publish(const BackgroundWatchSetup& setup, Value value) {
    setup.session->publish_peer_map(std::move(value));
  }
};

// Kept across the reconnects of one activity.
template <class Kind> struct WatchState {
  // Goes up after a finished wait and back to zero only when a changed value is published, so
  // opening a connection does not by itself shorten the next wait.
  std::uint32_t attempts = 0;
  // The answer before gating, kept so that a rules change can be applied without asking the
  // control plane again.
  std::optional<typename Kind::Value> last_received;
  // Empty until the first publish. An empty optional equals no value, so even a first result
  // without entries is published.
  std::optional<typename Kind::Value> last_published;
};

// Reads one connection's answers into `state` until the stream fails; never succeeds.
template <class Kind, class Watch>
asio::awaitable<base::Result<void>> read_answers(Watch& watch, WatchState<Kind>& state,
                                                 base::Notice& arrived) {
  // Each side of a connection's wait runs on its own: a stop comes as the result of its wait.
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    base::Result<typename Kind::Reply> reply = co_await watch.next();
    if (!reply) {
      co_return std::move(reply.error());
    }
    base::Result<typename Kind::Value> value = Kind::take(std::move(*reply));
    if (!value) {
      co_return std::move(value.error());
    }
    // Stored before the notice is given, because the publisher reads it as soon as it wakes. A
    // newer answer replaces an older one.
    state.last_received = std::move(*value);
    arrived.give();
  }
}

// Publishes on every arrival and every change of the rules; ends only with a failure.
template <class Kind>
asio::awaitable<base::Result<void>>
publish_changes(const BackgroundWatchSetup& setup, WatchState<Kind>& state, base::Notice& arrived,
                base::BroadcastReceiver<std::uint64_t>& rules, bool& rules_open) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    // The flag belongs to `keep_watching`: once the rules' broadcast has ended, later connections
    // skip this race as well.
    if (rules_open) {
      auto arriving = arrived.wait();
      auto changing = rules.next();
      // Errors are returned as values, so the first wait to finish wins the race whether it
      // succeeded or failed, and the other one is cancelled.
      auto woke = co_await (std::move(arriving) || std::move(changing));
      if (woke.index() == 0 && !std::get<0>(woke)) {
        co_return std::move(std::get<0>(woke).error());
      }
      if (woke.index() == 1 && !std::get<1>(woke)) {
        if (was_cancelled(std::get<1>(woke).error())) {
          co_return std::move(std::get<1>(woke).error());
        }
        // A keeper that went away changes no more; arrivals alone wake from now on.
        rules_open = false;
      }
    } else if (base::Result<void> waited = co_await arrived.wait(); !waited) {
      co_return std::move(waited.error());
    }
    // A rules change can wake this loop before the first answer came, when there is nothing to
    // gate yet.
    if (!state.last_received) {
      continue;
    }
    typename Kind::Value derived = Kind::derive(setup, *state.last_received);
    // A wake need not change the outcome: a rules change that concerns other devices derives the
    // same value, and then neither the session nor the window is touched.
    if (state.last_published == derived) {
      continue;
    }
    // Copied here because `derived` is moved into the publish below.
    state.last_published = derived;
    state.attempts = 0;
    Kind::publish(setup, std::move(derived));
    if (setup.repaint) {
      setup.repaint();
    }
  }
}

template <class Kind> asio::awaitable<void> keep_watching(BackgroundWatchSetup setup) {
  co_await asio::this_coro::throw_if_cancelled(false);
  base::BroadcastReceiver<std::uint64_t> rules =
      setup.keeper->subscribe(co_await asio::this_coro::executor);
  bool rules_open = true;
  WatchState<Kind> state;
  for (;;) {
    // A stop that came while a step took no cancellation reaches no later wait by itself.
    if (co_await base::stop_was_requested()) {
      co_return;
    }
    // Read before the attempt begins. If the version is 4 here and moves to 5 while the connection
    // is opening or running, the wait after its failure ends at once instead of sleeping through
    // the change.
    const std::uint64_t seen = setup.reconnect->current().version;
    base::Error failure{std::string(proto::WATCH_ENDED_TEXT)};
    if (auto watch = co_await Kind::open(setup)) {
      base::Notice arrived(co_await asio::this_coro::executor);
      // What arrived before this connection is derived again only on its first answer or a
      // rules change.
      auto reading = read_answers<Kind>(*watch, state, arrived);
      auto publishing = publish_changes<Kind>(setup, state, arrived, rules, rules_open);
      // The race returns only after both sides have finished, so their references to `watch`,
      // `state` and `arrived` stay valid throughout.
      auto ended = co_await (std::move(reading) || std::move(publishing));
      // Neither side ever returns success, so the error can be read from whichever ended first.
      failure = ended.index() == 0 ? std::move(std::get<0>(ended).error())
                                   : std::move(std::get<1>(ended).error());
    } else {
      failure = std::move(watch.error());
    }
    // The second test catches a stop that arrived while the connection was ending for another
    // reason.
    if (was_cancelled(failure) || co_await base::stop_was_requested()) {
      co_return;
    }
    // The count is raised after the wait, so the first retry uses `sync_retry_wait(0)` and the
    // second, with nothing published between, `sync_retry_wait(1)`.
    auto waiting =
        wait_before_retry(*setup.node.runtime.clock, state.attempts, *setup.reconnect, seen);
    if (base::Result<void> waited = co_await std::move(waiting); !waited) {
      co_return;
    }
    // Stays at the maximum, since wrapping round to 0 would bring back the first retry's wait.
    if (state.attempts < std::numeric_limits<std::uint32_t>::max()) {
      ++state.attempts;
    }
  }
}

} // namespace

// Returns after a stop or a failed retry wait. Stream failures are retried inside and not reported
// to the caller.
asio::awaitable<void> watch_allowed_ports(BackgroundWatchSetup setup) {
  auto watching = keep_watching<PortsWatch>(std::move(setup));
  co_await std::move(watching);
}

asio::awaitable<void> watch_peer_map(BackgroundWatchSetup setup) {
  auto watching = keep_watching<MapWatch>(std::move(setup));
  co_await std::move(watching);
}

asio::awaitable<base::Result<void>> wait_before_retry(base::Clock& clock, std::uint32_t attempts,
                                                      const ConnectionGeneration& reconnect,
                                                      std::uint64_t seen) {
  auto sleeping = clock.wait_for(mesh::sync_retry_wait(attempts));
  auto reconnected = reconnect.changed_since(seen);
  auto woke = co_await (std::move(sleeping) || std::move(reconnected));
  // Both winners mean "try again": the sleep ran out, or the generation moved past `seen`. An
  // error from the winner is passed on, and the caller leaves its loop.
  if (woke.index() == 0) {
    co_return std::move(std::get<0>(woke));
  }
  if (!std::get<1>(woke)) {
    co_return std::move(std::get<1>(woke).error());
  }
  co_return base::ok();
}

} // namespace quorvel::desktop
