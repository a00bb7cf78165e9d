#include "quorvel/mesh/control_client/watch_stream.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/frame.h"

#include "quorvel/base/awaitable_operators.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <random>
#include <tuple>
#include <utility>

namespace quorvel::mesh {

namespace asio = boost::asio;
using namespace base::awaitable_operators;

namespace {

// The receive half as the frame reader sees it, counting what it read, so that an end of the
// stream before a frame's first byte is told apart from one inside a frame.
class CountingRecv {
public:
  explicit CountingRecv(transport::RecvStream& recv) : recv_(recv) {}

  template <class MutableBufferSequence, class Token>
  asio::awaitable<std::tuple<boost::system::error_code, std::size_t>>
  async_read_some(MutableBufferSequence buffers, Token) {
    auto [code, count] =
        co_await recv_.async_read_some(buffers, asio::as_tuple(asio::use_awaitable));
    read_ += count;
    co_return std::tuple{code, count};
  }

  std::size_t read() const { return read_; }

private:
  transport::RecvStream& recv_;
  std::size_t read_ = 0;
};

} // namespace

WatchEventQueue::WatchEventQueue(asio::any_io_executor executor)
    : channel_(std::make_shared<WatchItemChannel>(std::move(executor), WATCH_EVENT_SLOTS)) {}

WatchEventQueue::~WatchEventQueue() {
  if (channel_) {
    // Cancel wakes a reader waiting for a free slot; close refuses its later puts.
    channel_->cancel();
    channel_->close();
  }
}

asio::awaitable<base::Result<void>> run_watch_reader(transport::RecvStream recv,
                                                     transport::Connection connection,
                                                     std::shared_ptr<WatchItemChannel> queue) {
  // A cancelled read ends the reader like any failure; it handles its own cancellation.
  co_await asio::this_coro::throw_if_cancelled(false);
  // Held only so that the connection stays open while its watch is read.
  (void)connection;
  CountingRecv counting(recv);
  for (;;) {
    const std::size_t before = counting.read();
    auto event = co_await proto::receive_known_message<proto::ControlWatchEvent>(
        counting, proto::CONTROL_WATCH_KNOWN_EVENTS);
    WatchItem item = WatchStreamEnd{};
    if (event) {
      item = std::move(*event);
    } else {
      const base::Error& error = event.error();
      const proto::FrameError* frame = error.reason<proto::FrameError>();
      const bool clean_end = counting.read() == before && frame != nullptr &&
                             frame->get_if<proto::FrameError::Io>() != nullptr &&
                             error.kind() == base::ErrorKind::UnexpectedEof;
      if (!clean_end) {
        item = WatchReadFailure{frame != nullptr ? frame->to_string() : error.chain_text()};
      }
    }
    const bool last = !std::holds_alternative<proto::ControlWatchEvent>(item);
    auto [code] = co_await queue->async_send(boost::system::error_code{}, std::move(item),
                                             asio::as_tuple(asio::use_awaitable));
    if (code || last) {
      // The consumer dropped the queue, or the stream has nothing more.
      co_return base::ok();
    }
  }
}

asio::awaitable<void> take_next_item(WatchEventQueue& queue) {
  auto [code, item] = co_await queue.channel_->async_receive(asio::as_tuple(asio::use_awaitable));
  if (code) {
    // Closed: only the consumer closes it, so this is a wait cut short.
    co_return;
  }
  queue.held_ = std::move(item);
}

namespace {

// Notes the next change of the rules in `changed`; a signal that closed (its keeper went) is
// noted in `open` and not waited on again.
asio::awaitable<void> note_rules_change(base::BroadcastReceiver<std::uint64_t>& changes,
                                        bool& changed, bool& open) {
  auto change = co_await changes.next();
  // A lagging receiver learns that something changed all the same.
  if (change) {
    changed = true;
  } else if (!change.error().is(base::ErrorKind::Cancelled)) {
    open = false;
  }
}

bool coin_toss() {
  thread_local std::minstd_rand bits{std::random_device{}()};
  return (bits() & 1) != 0;
}

base::Result<std::optional<proto::ControlWatchEvent>>
hand_out(WatchItem item, const transport::Connection& connection, NetworkViewState& view) {
  if (auto* event = std::get_if<proto::ControlWatchEvent>(&item)) {
    return merge_device_records_with_trust(view, std::move(*event));
  }
  if (std::holds_alternative<WatchStreamEnd>(item)) {
    return base::Error(std::string(WATCH_STREAM_ENDED_TEXT), base::ErrorKind::ConnectionReset);
  }
  const std::string& text = std::get<WatchReadFailure>(item).text;
  if (auto closed = connection.close_reason()) {
    return base::Error(
        fmt::format(fmt::runtime(CONTROL_CLOSED_CONNECTION_FORMAT), closed->to_string()),
        base::ErrorKind::ConnectionReset);
  }
  return base::Error(fmt::format(fmt::runtime(WATCH_STREAM_FORMAT), text),
                     base::ErrorKind::ConnectionReset);
}

} // namespace

asio::awaitable<base::Result<std::optional<proto::ControlWatchEvent>>>
next_watch_event(WatchEventQueue& queue, const transport::Connection& connection,
                 NetworkViewState& view, base::BroadcastReceiver<std::uint64_t>& rules_changes,
                 base::Clock& clock, base::Clock::time_point deadline) {
  bool changed = false;
  bool signal_open = true;
  for (;;) {
    if (queue.ended_ && !queue.held_) {
      co_return base::Error(std::string(WATCH_STREAM_ENDED_TEXT), base::ErrorKind::ConnectionReset);
    }
    // Neither source starves the other: when both have something, a coin decides.
    const bool item_first = coin_toss();
    for (int turn = 0; turn < 2; ++turn) {
      const bool item_turn = (turn == 0) == item_first;
      if (item_turn && queue.held_) {
        WatchItem item = std::move(*queue.held_);
        queue.held_.reset();
        if (!std::holds_alternative<proto::ControlWatchEvent>(item)) {
          queue.ended_ = true;
        }
        co_return hand_out(std::move(item), connection, view);
      }
      if (!item_turn && changed) {
        changed = false;
        if (auto latest = view.latest_snapshot()) {
          co_return proto::ControlWatchEvent{merge_snapshot(view, *latest)};
        }
      }
    }
    if (clock.now() >= deadline) {
      co_return std::nullopt;
    }
    // Each side keeps what it took even when it loses the race: the item in the queue's
    // holder, the change in `changed`.
    auto taking = take_next_item(queue);
    auto waiting = clock.wait_until(deadline);
    if (signal_open) {
      auto noting = note_rules_change(rules_changes, changed, signal_open);
      (void)co_await (std::move(taking) || std::move(noting) || std::move(waiting));
    } else {
      (void)co_await (std::move(taking) || std::move(waiting));
    }
    if (auto stop = co_await asio::this_coro::cancellation_state;
        stop.cancelled() != asio::cancellation_type::none) {
      co_return base::Error(std::string(WATCH_WAIT_STOPPED_TEXT), base::ErrorKind::Cancelled);
    }
  }
}

std::optional<proto::Reports> rules_report_setting(const RulesKeeper& keeper) {
  std::shared_ptr<const Known> known = keeper.known();
  if (!known) {
    return std::nullopt;
  }
  return known->document.reports;
}

bool link_wants_reports(const std::optional<proto::Reports>& rules,
                        const std::optional<proto::Reports>& announced) {
  if (rules) {
    return rules->on;
  }
  return announced && announced->on;
}

struct WatchUploads::State {
  State(asio::any_io_executor executor, transport::SendStream stream)
      : send(std::move(stream)), turn(std::make_shared<Turn>(std::move(executor), 1)) {
    (void)turn->try_send(boost::system::error_code{});
  }
  using Turn = asio::experimental::channel<void(boost::system::error_code)>;
  transport::SendStream send;
  // Holds one token while no writer writes: the writers' asynchronous mutex.
  std::shared_ptr<Turn> turn;
};

WatchUploads::WatchUploads(asio::any_io_executor executor, transport::SendStream send)
    : state_(std::make_shared<State>(std::move(executor), std::move(send))) {}

asio::awaitable<base::Result<void>> WatchUploads::write(const proto::ControlWatchUpload& upload) {
  auto body = proto::encode(upload);
  if (!body) {
    co_return proto::FrameError(proto::FrameError::Codec{std::move(body.error())}).to_error();
  }
  if (body->size() > proto::MAX_FRAME_LEN) {
    co_return proto::FrameError(proto::FrameError::TooLarge{body->size()}).to_error();
  }
  std::shared_ptr<State> state = state_;
  auto [code] = co_await state->turn->async_receive(asio::as_tuple(asio::use_awaitable));
  if (code) {
    co_return base::Error("the watch stream's writers stopped", base::ErrorKind::Cancelled);
  }
  // The token goes back however the write ends, also when the writer is stopped in it.
  struct GiveBack {
    State& state;
    ~GiveBack() { (void)state.turn->try_send(boost::system::error_code{}); }
  } give_back{*state};
  co_return co_await proto::write_frame(state->send, *body);
}

namespace {

// Ends the link however the task ends.
struct ForgetLink {
  HalvesLink link;
  ~ForgetLink() { forget_connection_half(link); }
};

// Keeps the half in `out` even when the wait loses its race; a wait cut short keeps nothing.
asio::awaitable<void> take_next_half(HalvesLink link,
                                     std::optional<base::Result<proto::Half>>& out) {
  auto half = co_await next_half(std::move(link));
  if (half || !half.error().is(base::ErrorKind::Cancelled)) {
    out = std::move(half);
  }
}

asio::awaitable<void> note_announced_change(const AnnouncedReports& announced, std::uint64_t seen,
                                            bool& changed) {
  auto change = co_await announced.changed_since(seen);
  if (change) {
    changed = true;
  }
}

} // namespace

asio::awaitable<base::Result<void>> run_watch_reports(WatchUploads uploads,
                                                      std::shared_ptr<HalvesRegistry> registry,
                                                      std::shared_ptr<RulesKeeper> keeper,
                                                      const AnnouncedReports& announced) {
  // A stop ends the task at its next wait, as a failure rather than a throw.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto executor = co_await asio::this_coro::executor;
  ForgetLink guard{open_halves_link(registry)};
  std::optional<base::BroadcastReceiver<std::uint64_t>> rules_changes;
  if (keeper) {
    rules_changes.emplace(keeper->subscribe(executor));
  }
  bool wanted = false;
  bool changed = false;
  bool signal_open = rules_changes.has_value();
  std::optional<base::Result<proto::Half>> half;
  for (;;) {
    const auto wish = announced.current();
    const std::optional<proto::Reports> rules =
        keeper ? rules_report_setting(*keeper) : std::nullopt;
    const bool wants = link_wants_reports(rules, wish.value);
    set_link_reports(guard.link, wants);
    if (wants && !wanted) {
      report_halves_now(*registry, std::nullopt);
    }
    wanted = wants;
    changed = false;
    while (!changed && !half) {
      auto taking = take_next_half(guard.link, half);
      auto wish_change = note_announced_change(announced, wish.version, changed);
      if (signal_open) {
        auto rules_change = note_rules_change(*rules_changes, changed, signal_open);
        (void)co_await (std::move(taking) || std::move(rules_change) || std::move(wish_change));
      } else {
        (void)co_await (std::move(taking) || std::move(wish_change));
      }
      if (auto stop = co_await asio::this_coro::cancellation_state;
          stop.cancelled() != asio::cancellation_type::none) {
        co_return base::Error(std::string(WATCH_REPORTS_STOPPED_TEXT), base::ErrorKind::Cancelled);
      }
    }
    if (half) {
      base::Result<proto::Half> taken = std::move(*half);
      half.reset();
      if (!taken) {
        co_return std::move(taken.error());
      }
      proto::ControlWatchUpload upload{proto::ControlWatchUpload::Half{std::move(*taken)}};
      auto writing = uploads.write(upload);
      if (auto written = co_await std::move(writing); !written) {
        co_return written;
      }
    }
  }
}

} // namespace quorvel::mesh
