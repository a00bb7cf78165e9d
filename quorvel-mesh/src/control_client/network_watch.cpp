/*
 * Opens watches on the control plane that deliver a stream of replies, and joins the network map
 * watch with local changes of the rules. `open_watch_stream` connects, sends the request and hands
 * connection and queue to a `NetworkWatchOf`, which closes both when destroyed.
 * `NetworkRulesWatch` adds the keeper's change count and signal. `next_control_watch_event` then
 * gives out whichever side has news, holding a reply taken from the queue until its turn, so that
 * a lost race drops nothing.
 */
#include "quorvel/mesh/control_client/network_watch.h"

#include "quorvel/mesh/control_client/control_questions.h"
#include "quorvel/mesh/control_client/control_refused.h"
#include "quorvel/mesh/control_client/watch_stream.h"

#include "quorvel/proto/network_messages.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/base/awaitable_operators.h"

#include <boost/asio/this_coro.hpp>

#include <random>
#include <string>
#include <utility>
#include <variant>

namespace quorvel::mesh {
namespace asio = boost::asio;

template <class Reply>
NetworkWatchOf<Reply>::NetworkWatchOf(transport::Connection connection,
                                      proto::WatchQueue<Reply> events)
    : connection_(std::move(connection)), events_(std::move(events)) {}

// A moved-from optional still counts as filled, so the exchange empties it by hand; otherwise the
// old object's destructor would close the connection that the new one uses.
template <class Reply>
NetworkWatchOf<Reply>::NetworkWatchOf(NetworkWatchOf&& other) noexcept
    : connection_(std::exchange(other.connection_, std::nullopt)),
      events_(std::move(other.events_)) {}

template <class Reply> NetworkWatchOf<Reply>::~NetworkWatchOf() {
  events_.close();
  if (connection_) {
    connection_->close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
  }
}

// Waits for one reply. An empty item is given as `Cancelled` here, unlike in `take_into`, which
// first asks whether the queue has really ended.
template <class Reply> asio::awaitable<base::Result<Reply>> NetworkWatchOf<Reply>::next() {
  std::optional<base::Result<Reply>> item = co_await events_.next();
  if (!item) {
    co_return base::Error(std::string(proto::WATCH_ENDED_TEXT), base::ErrorKind::Cancelled);
  }
  co_return std::move(*item);
}

// Takes the next reply into `held`, or returns at once when one is already there, so an
// undelivered reply is not overwritten. The result lives with the caller because this wait can be
// cancelled by a race. An empty item from a queue that has not ended, as after a cancelled wait,
// leaves `held` empty; only a real end is stored as an error.
template <class Reply>
asio::awaitable<void> NetworkWatchOf<Reply>::take_into(std::optional<base::Result<Reply>>& held) {
  if (held) {
    co_return;
  }
  std::optional<base::Result<Reply>> item = co_await events_.next();
  if (item) {
    held = std::move(*item);
  } else if (events_.ended()) {
    held = base::Error(std::string(proto::WATCH_ENDED_TEXT), base::ErrorKind::ConnectionReset);
  }
}

// The member definitions are in this source file, so other files can link only against the reply
// types named here; a new one needs its own line.
template class NetworkWatchOf<proto::PeerMapReply>;
template class NetworkWatchOf<proto::PortsReply>;
template class NetworkWatchOf<proto::DnsReply>;
template class NetworkWatchOf<proto::SubnetReply>;

// `protocol` is a view kept by a coroutine, so its text must outlive the whole call; the openers
// below pass constants.
template <class Reply, class Request>
asio::awaitable<base::Result<NetworkWatchOf<Reply>>>
open_watch_stream(MeshNode node, ControlPlaneAddress control, std::string_view protocol,
                  Request request, base::Clock::duration limit) {
  auto connecting = connect_for_question(std::move(node), std::move(control), protocol, limit);
  base::Result<transport::Connection> connection = co_await std::move(connecting);
  if (!connection) {
    co_return std::move(connection.error());
  }
  auto opening = proto::open_watch<Reply>(*connection, std::move(request));
  auto opened = co_await std::move(opening);
  if (!opened) {
    // No watch owns the connection yet, so it has to be closed by hand here. On success the
    // watch's destructor takes over that duty.
    connection->close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
    co_return std::move(opened.error());
  }
  co_return NetworkWatchOf<Reply>(std::move(*connection), std::move(*opened));
}

// Each pair of reply and request used from outside needs an instantiation as well, for the same
// linking reason.
template asio::awaitable<base::Result<NetworkWatch>>
    open_watch_stream<proto::PeerMapReply, proto::NetworkRequest>(MeshNode, ControlPlaneAddress,
                                                                  std::string_view,
                                                                  proto::NetworkRequest,
                                                                  base::Clock::duration);
template asio::awaitable<base::Result<PortGrantsWatch>>
    open_watch_stream<proto::PortsReply, proto::NetworkRequest>(MeshNode, ControlPlaneAddress,
                                                                std::string_view,
                                                                proto::NetworkRequest,
                                                                base::Clock::duration);
template asio::awaitable<base::Result<SubnetWatch>>
    open_watch_stream<proto::SubnetReply, proto::SubnetRequest>(MeshNode, ControlPlaneAddress,
                                                                std::string_view,
                                                                proto::SubnetRequest,
                                                                base::Clock::duration);

// Not a coroutine itself: it moves its arguments into `open_watch_stream` and returns that
// awaitable, so nothing here has to stay alive while it runs.
asio::awaitable<base::Result<NetworkWatch>> open_network_stream(MeshNode node,
                                                                ControlPlaneAddress control,
                                                                base::Clock::duration limit,
                                                                bool serving) {
  return open_watch_stream<proto::PeerMapReply>(
      std::move(node), std::move(control), proto::NETWORK_PROTOCOL,
      proto::NetworkRequest{proto::NetworkRequest::WatchMap{serving}}, limit);
}

asio::awaitable<base::Result<PortGrantsWatch>>
open_port_grants_watch(MeshNode node, ControlPlaneAddress control, base::Clock::duration limit) {
  return open_watch_stream<proto::PortsReply>(
      std::move(node), std::move(control), proto::NETWORK_PROTOCOL,
      proto::NetworkRequest{proto::NetworkRequest::Watch{}}, limit);
}

asio::awaitable<base::Result<SubnetWatch>> open_subnet_watch(MeshNode node,
                                                             ControlPlaneAddress control,
                                                             proto::SubnetRequest request,
                                                             base::Clock::duration limit) {
  return open_watch_stream<proto::SubnetReply>(std::move(node), std::move(control),
                                               proto::SUBNET_PROTOCOL, std::move(request), limit);
}

// Waits for the next network map until `deadline`. No value means that time ran out, which is not
// an error; a broken watch and a refusal are both errors. The watch is borrowed and stays open in
// each case.
asio::awaitable<base::Result<std::optional<proto::PeerMap>>>
wait_network_view(NetworkWatch& watch, base::Clock& clock, ControlDeadline deadline) {
  auto waiting = run_until_deadline(clock, deadline, watch.next());
  std::optional<base::Result<proto::PeerMapReply>> answer = co_await std::move(waiting);
  if (!answer) {
    co_return std::nullopt;
  }
  if (!*answer) {
    co_return std::move(answer->error());
  }
  if (auto* refused = std::get_if<proto::PeerMapReply::Refused>(&(*answer)->value)) {
    co_return ControlRefused{std::move(refused->error)}.to_error();
  }
  // Whatever is not a refusal is read as a map, so a further kind of reply needs its own case
  // before this line.
  co_return std::move(std::get<proto::PeerMapReply::Map>((*answer)->value).map);
}

NetworkRulesWatch::NetworkRulesWatch(NetworkWatch watch, std::shared_ptr<RulesKeeper> keeper,
                                     std::uint64_t rules_seen,
                                     base::BroadcastReceiver<std::uint64_t> rules_changes)
    : watch_(std::move(watch)), keeper_(std::move(keeper)),
      rules_changes_(std::move(rules_changes)), rules_seen_(rules_seen) {}

asio::awaitable<base::Result<NetworkRulesWatch>>
open_network_rules_watch(MeshNode node, ControlPlaneAddress control, base::Clock::duration limit,
                         std::shared_ptr<RulesKeeper> keeper, bool serving) {
  auto opening = open_network_stream(std::move(node), std::move(control), limit, serving);
  base::Result<NetworkWatch> watch = co_await std::move(opening);
  if (!watch) {
    co_return std::move(watch.error());
  }
  // Counted before subscribing, so that a change in between is not missed.
  const std::uint64_t seen = keeper->change_count();
  base::BroadcastReceiver<std::uint64_t> changes =
      keeper->subscribe(co_await asio::this_coro::executor);
  co_return NetworkRulesWatch(std::move(*watch), std::move(keeper), seen, std::move(changes));
}

namespace {

// Waits for the next signal of a change of the rules; a signal whose keeper went is noted in
// `open` and not waited on again. What changed is read from the keeper's count, so a signal
// that loses its race is no loss.
asio::awaitable<void> hear_keeper_change(base::BroadcastReceiver<std::uint64_t>& changes,
                                         bool& open) {
  // Losing the race ends this wait as `Cancelled`, which says nothing about the keeper and leaves
  // `open` true. Any other error means that no more signals will come; waiting on it again would
  // return at once and spin the caller's loop.
  auto change = co_await changes.next();
  if (!change && !change.error().is(base::ErrorKind::Cancelled)) {
    open = false;
  }
}

// One generator per thread needs no lock. A fair draw keeps a side that is always ready from
// starving the other.
bool rules_change_goes_first() {
  thread_local std::minstd_rand bits{std::random_device{}()};
  return (bits() & 1) != 0;
}

} // namespace

// Gives the next event from either side. Each round first looks at what is already known, the
// keeper's count and the held reply, and waits only when neither has news. After a wait it loops
// back to look again rather than trusting the race's winner.
asio::awaitable<base::Result<NetworkWatchEvent>>
next_control_watch_event(NetworkRulesWatch& watch) {
  using namespace base::awaitable_operators;
  for (;;) {
    // When both sides have something, a coin decides which goes first.
    const bool rules_first = rules_change_goes_first();
    for (int turn = 0; turn < 2; ++turn) {
      // With `rules_first` false, turn 0 looks at the held reply and turn 1 at the rules; with
      // true it is the other way round. Both sides are thus looked at once in each round.
      const bool rules_turn = (turn == 0) == rules_first;
      // Changes that came together are one event.
      if (const std::uint64_t changes = watch.keeper_->change_count();
          rules_turn && changes != watch.rules_seen_) {
        // Taking over the current count is what joins changes: seen 4 and count 7 give one event,
        // and the next call finds nothing new.
        watch.rules_seen_ = changes;
        co_return NetworkWatchEvent{RulesChanged{}};
      }
      if (!rules_turn && watch.held_) {
        base::Result<proto::PeerMapReply> item = std::move(*watch.held_);
        // The end of the watch stays held: every later wait gives it again.
        if (item) {
          watch.held_.reset();
          co_return NetworkWatchEvent{std::move(*item)};
        }
        // The original error is given out once, just below; later calls get this general one in
        // its place. As `held_` stays filled, the ended queue is not waited on again.
        watch.held_ =
            base::Error(std::string(proto::WATCH_ENDED_TEXT), base::ErrorKind::ConnectionReset);
        co_return std::move(item.error());
      }
    }
    // Each side keeps what it took even when it loses the race.
    auto taking = watch.watch_.take_into(watch.held_);
    // Once the keeper is gone, only the watch is waited on. While both are open, the first to
    // finish cancels the other.
    if (watch.rules_signal_open_) {
      auto hearing = hear_keeper_change(watch.rules_changes_, watch.rules_signal_open_);
      (void)co_await (std::move(taking) || std::move(hearing));
    } else {
      co_await std::move(taking);
    }
    // Both waits return normally when cancelled, so without this check a stop would just send the
    // loop round again. A reply that was already taken stays in `held_` for a later call.
    if (auto stop = co_await asio::this_coro::cancellation_state;
        stop.cancelled() != asio::cancellation_type::none) {
      co_return base::Error(std::string(WATCH_WAIT_STOPPED_TEXT), base::ErrorKind::Cancelled);
    }
  }
}

} // namespace quorvel::mesh
