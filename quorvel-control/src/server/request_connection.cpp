#include "quorvel/control/server/request_connection.h"

#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/server/protocol_service.h"
#include "quorvel/control/server/rate_limits.h"
#include "quorvel/control/server/stranger_noise.h"
#include "quorvel/control/server/watch_until_closed.h"

#include "quorvel/proto/exchange.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/timed_frame.h"

#include "quorvel/base/awaitable_operators.h"
#include "quorvel/base/broadcast.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/notice.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/stop_request.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;
using namespace base::awaitable_operators;

struct RequestFrame {
  transport::SendStream send;
  transport::RecvStream recv;
  base::Bytes body;
};

// Made outside the coroutines: g++ 12 destroys the temporaries of a braced initialiser in a
// coroutine twice.
RequestFrame request_frame(transport::SendStream send, transport::RecvStream recv,
                           base::Bytes body) {
  return RequestFrame{std::move(send), std::move(recv), std::move(body)};
}

RequestStream request_stream(const transport::Connection& connection, RequestFrame& frame,
                             const CallerFacts& caller, StrangerNoise& noise) {
  return RequestStream{connection, frame.send, frame.recv, caller, noise};
}

asio::awaitable<base::Result<RequestFrame>> read_request_frame(transport::Connection connection,
                                                               std::size_t limit) {
  base::Result<transport::BiStream> stream = co_await connection.accept_bi();
  if (!stream) {
    co_return std::move(stream.error());
  }
  auto halves = std::move(*stream).split();
  base::Result<base::Bytes> body = co_await proto::read_frame(halves.second, limit);
  if (!body) {
    co_return std::move(body.error());
  }
  co_return request_frame(std::move(halves.first), std::move(halves.second), std::move(*body));
}

// When the next unprompted pass of a watch of `network` is due, from `now_ms` on.
base::Result<std::chrono::milliseconds> watch_wait_locked(Store& store, const std::string& network,
                                                          std::uint64_t now_ms) {
  base::Result<std::optional<std::uint64_t>> expiry = next_device_expiry_ms(store, network, now_ms);
  if (!expiry) {
    return std::move(expiry.error());
  }
  std::chrono::milliseconds wait = WATCH_PERIOD;
  if (*expiry) {
    const std::uint64_t left = (**expiry > now_ms ? **expiry - now_ms : 0) + 1;
    wait = std::chrono::duration_cast<std::chrono::milliseconds>(base::wait_of_ms(left, wait));
  }
  return wait;
}

// The device as a pass sees it, and when the next unprompted pass is due from the pass's
// start: one job on the store's strand, as every watcher of a network passes at each change.
struct PassStart {
  WatchLookup lookup;
  base::Result<std::chrono::milliseconds> wait = WATCH_PERIOD;
};

asio::awaitable<PassStart> start_pass(const ServedStore& store, base::Clock& clock,
                                      std::shared_ptr<LiveNetwork> live,
                                      crypto::EndpointId device) {
  auto read = [store = store.store, live = std::move(live), &clock, device,
               now_ms = clock.unix_time_ms()] {
    PassStart start{require_enrolled_device_locked(*store, *live, clock, device)};
    if (start.lookup) {
      start.wait = watch_wait_locked(*store, start.lookup->network, now_ms);
    }
    return start;
  };
  co_return co_await base::run_blocking(store.strand, std::move(read));
}

// Why a watch pass is due.
enum class Wake { Pass, End };

asio::awaitable<Wake> wait_for_pass(base::Clock& clock,
                                    base::BroadcastReceiver<std::string>& changes,
                                    const std::string& network, base::Clock::time_point until) {
  for (;;) {
    asio::awaitable<base::Result<base::BroadcastItem<std::string>>> next = changes.next();
    asio::awaitable<base::Result<void>> timer = clock.wait_until(until);
    auto raced = co_await (std::move(next) || std::move(timer));
    if (raced.index() == 1) {
      // A timer that failed was cancelled: the watch is over.
      co_return std::get<1>(raced) ? Wake::Pass : Wake::End;
    }
    base::Result<base::BroadcastItem<std::string>>& item = std::get<0>(raced);
    if (!item) {
      // The control service went away.
      co_return Wake::End;
    }
    if (std::holds_alternative<base::BroadcastLagged>(*item) ||
        std::get<std::string>(*item) == network) {
      co_return Wake::Pass;
    }
  }
}

asio::awaitable<base::Result<void>> watch_passes(ServedStore store, base::Clock& clock,
                                                 std::shared_ptr<LiveNetwork> live,
                                                 RequestStream stream, crypto::EndpointId device,
                                                 WatchState state) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto executor = co_await asio::this_coro::executor;
  // Subscribed before the first pass, so that no change while it is computed is missed.
  base::BroadcastReceiver<std::string> changes = live->changes.subscribe(executor);
  std::optional<base::Bytes> last_sent;
  for (;;) {
    const base::Clock::time_point start = clock.now();
    PassStart pass = co_await start_pass(store, clock, live, device);
    WatchLookup lookup = std::move(pass.lookup);
    std::optional<std::string> network;
    if (lookup) {
      network = lookup->network;
    } else if (!is_not_enrolled(lookup.error())) {
      co_return base::Error(lookup.error().chain_text());
    }
    base::Result<base::Bytes> frame = co_await state(std::move(lookup));
    if (!frame) {
      co_return std::move(frame.error());
    }
    if (!last_sent || *last_sent != *frame) {
      std::string timed_out(ANSWER_TIMED_OUT);
      base::Result<void> written = co_await proto::write_frame_within(
          clock, ANSWER_WAIT, stream.send, *frame, std::move(timed_out));
      if (!written) {
        co_return written;
      }
      last_sent = std::move(*frame);
    }
    if (!network) {
      // The refusal of a device that is gone is the last answer: let it reach the device.
      (void)co_await stream.send.finish();
      (void)co_await (stream.connection.closed() || clock.wait_for(STREAM_FINISH_WAIT));
      co_return base::ok();
    }
    if (!pass.wait) {
      co_return std::move(pass.wait.error());
    }
    if (co_await wait_for_pass(clock, changes, *network, start + *pass.wait) == Wake::End) {
      co_return base::ok();
    }
  }
}

// What a round hands one watcher.
struct RoundAnswer {
  // The encoded answer as a whole frame, header first; null when the watch ends without one.
  transport::SharedBytes frame;
  // Whether the watch ends once it is written.
  bool last = false;
};

// An answer for the watcher's own task to write, and how many bytes of its frame the rounds
// wrote already.
struct LeftAnswer {
  base::Result<RoundAnswer> answer;
  std::size_t written = 0;
};

// Where the rounds leave a watcher's answers. An answer goes straight to the watcher's stream
// from the rounds while the watcher's task is not writing; the task is woken only for what the
// stream did not take, and for answers that come while it writes: then the newest one, in place
// of one not taken yet, after the rest of the one the stream took in part. Given on the
// network's `handing` strand, taken by the watch on its own executor.
class RoundMailbox {
public:
  RoundMailbox(asio::any_io_executor executor, transport::SendStream send)
      : send_(std::move(send)), notice_(std::move(executor)) {}

  const transport::SendStream& send() const { return send_; }

  // Leaves `answer` for the watcher's task, with `written` bytes of its frame written by the
  // rounds: such a rest goes before anything else. Nothing follows a failure or a last answer.
  void put(base::Result<RoundAnswer> answer, std::size_t written = 0) {
    {
      std::lock_guard lock(mu_);
      if (written > 0) {
        rest_ = LeftAnswer{std::move(answer), written};
      } else {
        left_ = std::move(answer);
      }
      writing_ = true;
    }
    notice_.give();
  }

  // Whether the rounds are to write `answer` to the stream themselves: a frame, not the last
  // one, other than the one written last, while the task writes nothing. Else it is left for
  // the task, or dropped as written already.
  bool take_for_rounds(base::Result<RoundAnswer>& answer) {
    if (!answer || !answer->frame || answer->last) {
      put(std::move(answer));
      return false;
    }
    {
      std::lock_guard lock(mu_);
      if (!writing_) {
        return !is_written_locked(*answer->frame);
      }
      left_ = std::move(answer);
    }
    notice_.give();
    return false;
  }

  // All of `frame` was written, by the rounds or by the task.
  void wrote(transport::SharedBytes frame) {
    std::lock_guard lock(mu_);
    written_ = std::move(frame);
  }

  bool is_written(const base::Bytes& frame) {
    std::lock_guard lock(mu_);
    return is_written_locked(frame);
  }

  // What the task is to write next; none when the wait was cancelled. With nothing left, the
  // task writes no more until it is given something.
  asio::awaitable<std::optional<LeftAnswer>> take() {
    for (;;) {
      std::optional<LeftAnswer> left = take_left();
      if (left) {
        co_return left;
      }
      if (base::Result<void> given = co_await notice_.wait(); !given) {
        co_return std::nullopt;
      }
    }
  }

  // The batch the rounds last considered this mailbox in; touched only on the `handing` strand
  // of its network.
  std::uint64_t handing_mark = 0;

private:
  std::optional<LeftAnswer> take_left() {
    std::lock_guard lock(mu_);
    if (rest_) {
      return std::exchange(rest_, std::nullopt);
    }
    if (left_) {
      LeftAnswer left{std::move(*left_), 0};
      left_.reset();
      return left;
    }
    writing_ = false;
    return std::nullopt;
  }

  // Needs mu_.
  bool is_written_locked(const base::Bytes& frame) const {
    return written_ && (written_.get() == &frame || *written_ == frame);
  }

  // Set once: a handle of the watcher's stream, for the rounds' writes.
  const transport::SendStream send_;
  std::mutex mu_;
  // Guarded by mu_: the rest of an answer the stream took in part, the newest answer not taken
  // yet, whether the task writes (from the first answer left for it until it finds nothing
  // left), and the frame written last.
  std::optional<LeftAnswer> rest_;
  std::optional<base::Result<RoundAnswer>> left_;
  bool writing_ = false;
  transport::SharedBytes written_;
  base::Notice notice_;
};

struct RoundWatcher {
  crypto::EndpointId device;
  std::shared_ptr<RoundMailbox> mailbox;
  // Given when the watcher is to lead the rounds of its network.
  std::shared_ptr<base::Notice> lead;
  // What the rounds handed it last; null before its first answer.
  transport::SharedBytes handed;
};

// What a round hands its watchers, each answer to its watcher's mailbox.
using Handed = std::vector<std::pair<std::shared_ptr<RoundMailbox>, base::Result<RoundAnswer>>>;

} // namespace

// One network's watchers and the answers they are made from. One of its watchers leads the
// rounds: their waits run in its watch. `watchers` and `leader` are touched only on the store's
// strand; `moved` may be given anywhere.
struct NetworkRounds : std::enable_shared_from_this<NetworkRounds> {
  NetworkRounds(std::string network, RoundAnswers answers, asio::any_io_executor executor)
      : network(std::move(network)), answers(std::move(answers)), handing(executor),
        moved(std::move(executor)) {}

  const std::string network;
  const RoundAnswers answers;
  // By the numbers of the watchers, in the order they joined.
  std::map<std::uint64_t, RoundWatcher> watchers;
  // The number of the watcher that leads the rounds.
  std::uint64_t leader = 0;
  // Where what a round hands its watchers is left in their mailboxes, in the order the rounds
  // handed it.
  asio::strand<asio::any_io_executor> handing;
  // Given when a watcher joined or left.
  base::Notice moved;

  // Touched only on `handing`: whether the rounds' writes to the watchers' streams are on their
  // way through the endpoint, and what the rounds handed meanwhile, which goes out when they
  // are back, so that no newer answer reaches a stream before an older one's rest is left for
  // its watcher. Each batch of writes is numbered.
  bool writing = false;
  Handed queued;
  std::uint64_t batches = 0;
};

namespace {

// On the `handing` strand: writes the answers of `handed` to the streams of the watchers that
// are not writing, all in one trip through the endpoint, and leaves the rest in the mailboxes;
// once the writes are back, what a stream did not take goes to its watcher's task. While writes
// are on their way, the answers handed meanwhile wait for them.
void write_handed(const std::shared_ptr<NetworkRounds>& network, Handed handed) {
  if (network->writing) {
    network->queued.insert(network->queued.end(), std::make_move_iterator(handed.begin()),
                           std::make_move_iterator(handed.end()));
    return;
  }
  const std::uint64_t mark = ++network->batches;
  std::vector<transport::NowWrite> writes;
  writes.reserve(handed.size());
  Handed offered;
  offered.reserve(handed.size());
  // Newest first: answers of several rounds that waited together leave each watcher its newest.
  for (auto at = handed.rbegin(); at != handed.rend(); ++at) {
    auto& [mailbox, answer] = *at;
    if (mailbox->handing_mark == mark) {
      continue;
    }
    mailbox->handing_mark = mark;
    if (!mailbox->take_for_rounds(answer)) {
      continue;
    }
    writes.push_back(transport::NowWrite{.stream = mailbox->send(), .bytes = answer->frame});
    offered.emplace_back(std::move(mailbox), std::move(answer));
  }
  if (writes.empty()) {
    return;
  }
  network->writing = true;
  auto back = [network,
               offered = std::move(offered)](std::vector<transport::NowWrite> written) mutable {
    for (std::size_t at = 0; at < written.size(); ++at) {
      const transport::NowWrite& write = written[at];
      auto& [mailbox, answer] = offered[at];
      if (!write.failed && write.taken == write.bytes->size()) {
        mailbox->wrote(write.bytes);
      } else {
        // The task writes the rest within its time limit, or meets the stream's failure itself.
        mailbox->put(std::move(answer), write.failed ? 0 : write.taken);
      }
    }
    network->writing = false;
    if (!network->queued.empty()) {
      write_handed(network, std::exchange(network->queued, Handed()));
    }
  };
  transport::async_write_now_to_each(std::move(writes),
                                     asio::bind_executor(network->handing, std::move(back)));
}

// Leaves `handed` with the watchers in one job on the watches' side: left one by one from the
// store's strand, each answer would wake the watches' thread on its own, and the two threads
// would contend for every mailbox and every wake-up.
void hand_over(NetworkRounds& network, Handed handed) {
  if (handed.empty()) {
    return;
  }
  asio::post(network.handing,
             [network = network.shared_from_this(), handed = std::move(handed)]() mutable {
               write_handed(network, std::move(handed));
             });
}

// Who a round is for: every watcher, or those not answered yet.
enum class Round { Everyone, Newcomers };

// What a round leaves: whether the network's rounds are over, else when the next one is due
// from its start without a change.
struct RoundEnd {
  bool over = false;
  std::chrono::milliseconds wait{0};
};

// The devices of the network by id, read once for a round: looked up one by one, each
// watcher's device costs reads of its own.
using RoundRows = std::map<crypto::EndpointId, DeviceRow>;

// A round for newcomers reads the rows of the whole network when at least one watcher in this
// many is new; else it looks each newcomer up on its own.
constexpr std::size_t NEWCOMERS_READ_ALL = 8;

RoundRows read_round_rows(Store& store, const std::string& network, std::uint64_t now_ms) {
  RoundRows rows;
  // A failed read leaves each watcher to its own lookup, which fails as it does.
  if (base::Result<std::vector<DeviceRow>> read = get_network_device_rows(store, network, now_ms)) {
    for (DeviceRow& row : *read) {
      const crypto::EndpointId id = row.device.id;
      rows.emplace(id, std::move(row));
    }
  }
  return rows;
}

// The device as a round sees it: its row among `rows` with its live state, else as looked up
// on its own (a device that is gone, or elsewhere).
WatchLookup look_up_watcher(Store& store, const LiveNetwork& live, base::Clock& clock,
                            const RoundAnswering& answering, const RoundRows& rows,
                            const crypto::EndpointId& device) {
  std::optional<DeviceRow> row;
  if (answering.devices) {
    row = answering.devices(device);
  }
  if (!row) {
    auto found = rows.find(device);
    if (found == rows.end()) {
      return require_enrolled_device_locked(store, live, clock, device);
    }
    row = found->second;
  }
  fill_device_live_state_locked(live, *row);
  return std::move(*row);
}

// The answer for the lookup, of which a NotEnrolled refusal is the last.
base::Result<RoundAnswer> answer_watcher(const WatchAnswer& answer, const WatchLookup& lookup) {
  if (!lookup && !is_not_enrolled(lookup.error())) {
    return base::Error(lookup.error().chain_text());
  }
  base::Result<base::Bytes> frame = answer(lookup);
  if (!frame) {
    return std::move(frame.error());
  }
  return RoundAnswer{std::make_shared<const base::Bytes>(std::move(*frame)), !lookup};
}

// Ends the rounds of `network`: each of its watchers is handed `end`.
RoundEnd end_rounds(WatchRounds& rounds, NetworkRounds& network,
                    const base::Result<RoundAnswer>& end) {
  Handed handed;
  handed.reserve(network.watchers.size());
  for (auto& [number, watcher] : network.watchers) {
    handed.emplace_back(watcher.mailbox, end);
  }
  hand_over(network, std::move(handed));
  network.watchers.clear();
  rounds.erase(network.network);
  return RoundEnd{.over = true};
}

// One round, as one piece of store work: the answers are made for each device once, and handed
// to the watchers whose answer differs from what they were handed last.
RoundEnd run_round(Store& store, StoreJobState& jobs, WatchRounds& rounds, const LiveNetwork& live,
                   base::Clock& clock, NetworkRounds& network, Round round) {
  const std::uint64_t now_ms = clock.unix_time_ms();
  std::optional<RoundAnswering> answering;
  std::optional<RoundRows> rows;
  std::map<crypto::EndpointId, base::Result<RoundAnswer>> by_device;
  const std::size_t newcomers =
      round == Round::Everyone
          ? network.watchers.size()
          : static_cast<std::size_t>(std::ranges::count_if(
                network.watchers, [](const auto& entry) { return !entry.second.handed; }));
  Handed handed;
  handed.reserve(newcomers);
  for (auto at = network.watchers.begin(); at != network.watchers.end();) {
    RoundWatcher& watcher = at->second;
    if (round == Round::Newcomers && watcher.handed) {
      ++at;
      continue;
    }
    auto made = by_device.find(watcher.device);
    if (made == by_device.end()) {
      if (!answering) {
        answering = network.answers(store, jobs, live, network.network, now_ms);
        // A round for a few newcomers looks each of them up on its own: read for every such
        // round, the network's rows cost as much as its devices each time a few join, and
        // thousands joining one after another would cost the square of their number. Answers
        // that read the devices already are where the watchers are looked up.
        rows = !answering->devices && (round == Round::Everyone ||
                                       newcomers * NEWCOMERS_READ_ALL >= network.watchers.size())
                   ? read_round_rows(store, network.network, now_ms)
                   : RoundRows();
      }
      const WatchLookup lookup =
          look_up_watcher(store, live, clock, *answering, *rows, watcher.device);
      made = by_device.emplace(watcher.device, answer_watcher(answering->answer, lookup)).first;
    }
    const base::Result<RoundAnswer>& given = made->second;
    if (!given || !watcher.handed || *watcher.handed != *given->frame) {
      handed.emplace_back(watcher.mailbox, given);
      if (given) {
        watcher.handed = given->frame;
      }
    }
    at = !given || given->last ? network.watchers.erase(at) : std::next(at);
  }
  hand_over(network, std::move(handed));
  if (network.watchers.empty()) {
    rounds.erase(network.network);
    return RoundEnd{.over = true};
  }
  base::Result<std::chrono::milliseconds> wait = watch_wait_locked(store, network.network, now_ms);
  if (!wait) {
    return end_rounds(rounds, network, std::move(wait.error()));
  }
  return RoundEnd{.over = false, .wait = *wait};
}

// Why the next round is due, or why the rounds here stop.
enum class Due { Everyone, Newcomers, Cancelled, Closed };

asio::awaitable<Due> wait_for_round(base::Clock& clock,
                                    base::BroadcastReceiver<std::string>& changes,
                                    NetworkRounds& network, base::Clock::time_point until) {
  for (;;) {
    asio::awaitable<base::Result<base::BroadcastItem<std::string>>> next = changes.next();
    asio::awaitable<base::Result<void>> moved = network.moved.wait();
    asio::awaitable<base::Result<void>> timer = clock.wait_until(until);
    auto raced = co_await (std::move(next) || std::move(moved) || std::move(timer));
    if (raced.index() == 1) {
      co_return std::get<1>(raced) ? Due::Newcomers : Due::Cancelled;
    }
    if (raced.index() == 2) {
      co_return std::get<2>(raced) ? Due::Everyone : Due::Cancelled;
    }
    base::Result<base::BroadcastItem<std::string>>& item = std::get<0>(raced);
    if (!item) {
      // The control service went away, or the wait was cancelled.
      co_return item.error().is(base::ErrorKind::ConnectionReset) ? Due::Closed : Due::Cancelled;
    }
    if (std::holds_alternative<base::BroadcastLagged>(*item) ||
        std::get<std::string>(*item) == network.network) {
      co_return Due::Everyone;
    }
  }
}

// The rounds of `network` while this watcher leads them: until it leaves (which cancels this),
// or the network has no watcher left. The waits run here, each round on the store's strand.
asio::awaitable<void> run_rounds(RoundWatchParts parts, WatchRounds StoreJobState::* rounds,
                                 std::shared_ptr<NetworkRounds> network) {
  auto executor = co_await asio::this_coro::executor;
  // Subscribed before the first round, so that no change while it is made is missed.
  base::BroadcastReceiver<std::string> changes = parts.live->changes.subscribe(executor);
  base::Clock& clock = parts.clock;
  Round round = Round::Everyone;
  base::Clock::time_point due = base::Clock::time_point::max();
  for (;;) {
    const base::Clock::time_point start = clock.now();
    auto work = [store = parts.store.store, jobs = parts.store_jobs, live = parts.live, &clock,
                 rounds, network, round] {
      return run_round(*store, *jobs, (*jobs).*rounds, *live, clock, *network, round);
    };
    const RoundEnd end = co_await base::run_blocking(parts.store.strand, std::move(work));
    if (end.over || co_await base::stop_was_requested()) {
      co_return;
    }
    // A round for newcomers leaves the others' timer as it was, unless it is due sooner.
    due = round == Round::Everyone ? start + end.wait : std::min(due, start + end.wait);
    const Due next = co_await wait_for_round(clock, changes, *network, due);
    if (next == Due::Cancelled) {
      co_return;
    }
    if (next == Due::Closed) {
      auto finish = [jobs = parts.store_jobs, rounds, network] {
        (void)end_rounds((*jobs).*rounds, *network, RoundAnswer{});
      };
      co_await base::run_blocking(parts.store.strand, std::move(finish));
      co_return;
    }
    round = next == Due::Everyone ? Round::Everyone : Round::Newcomers;
  }
}

// Leads the rounds of `network` each time this watcher is told to, until it leaves.
asio::awaitable<void> lead_rounds(RoundWatchParts parts, WatchRounds StoreJobState::* rounds,
                                  std::shared_ptr<NetworkRounds> network, base::Notice& lead) {
  for (;;) {
    if (base::Result<void> told = co_await lead.wait(); !told) {
      co_return;
    }
    co_await run_rounds(parts, rounds, network);
    if (co_await base::stop_was_requested()) {
      co_return;
    }
  }
}

// A watcher's place in its network's rounds, given up when this ends; a leader hands the
// rounds on to the watcher that joined first of those left.
class RoundMembership {
public:
  RoundMembership(RoundWatchParts parts, WatchRounds StoreJobState::* rounds,
                  std::shared_ptr<NetworkRounds> network, std::uint64_t number)
      : store_(std::move(parts.store)), jobs_(std::move(parts.store_jobs)), rounds_(rounds),
        network_(std::move(network)), number_(number) {}
  RoundMembership(const RoundMembership&) = delete;
  RoundMembership& operator=(const RoundMembership&) = delete;
  ~RoundMembership() {
    asio::post(store_.strand, [jobs = std::move(jobs_), rounds = rounds_,
                               network = std::move(network_), number = number_] {
      network->watchers.erase(number);
      if (network->leader == number) {
        if (network->watchers.empty()) {
          WatchRounds& all = (*jobs).*rounds;
          if (all.of(network->network) == network) {
            all.erase(network->network);
          }
        } else {
          auto& [next, watcher] = *network->watchers.begin();
          network->leader = next;
          watcher.lead->give();
        }
      }
      network->moved.give();
    });
  }

private:
  ServedStore store_;
  std::shared_ptr<StoreJobState> jobs_;
  WatchRounds StoreJobState::* rounds_;
  std::shared_ptr<NetworkRounds> network_;
  std::uint64_t number_;
};

struct JoinedRounds {
  std::shared_ptr<NetworkRounds> network;
  std::uint64_t number = 0;
};

// The answers left for the watcher, written as the watch above says.
asio::awaitable<base::Result<void>> write_answers(base::Clock& clock, RequestStream stream,
                                                  RoundMailbox& mailbox) {
  for (;;) {
    if (co_await base::stop_was_requested()) {
      co_return base::ok();
    }
    std::optional<LeftAnswer> taken = co_await mailbox.take();
    if (!taken) {
      co_return base::ok();
    }
    if (!taken->answer) {
      co_return std::move(taken->answer.error());
    }
    const RoundAnswer answer = std::move(*taken->answer);
    if (!answer.frame) {
      co_return base::ok();
    }
    if (taken->written > 0 || !mailbox.is_written(*answer.frame)) {
      std::string timed_out(ANSWER_TIMED_OUT);
      base::Result<void> sent = co_await proto::write_frame_rest_within(
          clock, ANSWER_WAIT, stream.send, *answer.frame, taken->written, std::move(timed_out));
      if (!sent) {
        co_return sent;
      }
      mailbox.wrote(answer.frame);
    }
    if (answer.last) {
      // The refusal of a device that is gone is the last answer: let it reach the device.
      (void)co_await stream.send.finish();
      (void)co_await (stream.connection.closed() || clock.wait_for(STREAM_FINISH_WAIT));
      co_return base::ok();
    }
  }
}

asio::awaitable<base::Result<void>> round_watch(RoundWatchParts parts, RequestStream stream,
                                                crypto::EndpointId device, std::string network,
                                                WatchRounds StoreJobState::* rounds,
                                                RoundAnswers answers) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto executor = co_await asio::this_coro::executor;
  auto mailbox = std::make_shared<RoundMailbox>(executor, stream.send);
  auto lead = std::make_shared<base::Notice>(executor);
  auto join = [jobs = parts.store_jobs, rounds, network = std::move(network), id = device, mailbox,
               lead, answers = std::move(answers), executor]() {
    WatchRounds& all = (*jobs).*rounds;
    JoinedRounds joined{all.of(network), all.next_watcher()};
    if (!joined.network) {
      joined.network = std::make_shared<NetworkRounds>(network, answers, executor);
      joined.network->leader = joined.number;
      lead->give();
      all.set(network, joined.network);
    }
    joined.network->watchers.emplace(joined.number, RoundWatcher{id, mailbox, lead, nullptr});
    joined.network->moved.give();
    return joined;
  };
  JoinedRounds joined = co_await base::run_blocking(parts.store.strand, std::move(join));
  const RoundMembership member(parts, rounds, joined.network, joined.number);
  asio::awaitable<base::Result<void>> writing = write_answers(parts.clock, stream, *mailbox);
  asio::awaitable<void> leading = lead_rounds(parts, rounds, joined.network, *lead);
  auto raced = co_await (std::move(writing) || std::move(leading));
  if (raced.index() == 0) {
    co_return std::move(std::get<0>(raced));
  }
  co_return base::ok();
}

} // namespace

asio::awaitable<base::Result<void>> RequestServer::accept(transport::Connection connection) {
  co_await serve_request_connection(server_, std::move(connection), service_, handler_);
  co_return base::ok();
}

asio::awaitable<void> serve_request_connection(ControlServer server,
                                               transport::Connection connection,
                                               const RequestService& service,
                                               RequestHandler handler) {
  // A stop of the connection's task ends it at its next wait, by the failure of that wait.
  co_await asio::this_coro::throw_if_cancelled(false);
  const crypto::EndpointId peer = connection.remote_id();
  const CallerFacts facts = co_await read_caller_facts(server.store(), server.clock(), peer);
  const Caller caller = facts.caller;
  std::optional<ConnectionSlot> slot =
      co_await admit_connection(server.limits(), server.clock(), connection, caller);
  // A connection stopped during the store's reads above ends quietly, not as a failed read or
  // an idle one, which is what the race below would make of the stop.
  if (!slot || co_await base::stop_was_requested()) {
    co_return;
  }

  asio::awaitable<base::Result<RequestFrame>> reading =
      read_request_frame(connection, service.frame_limit);
  auto raced = co_await (std::move(reading) || server.clock().wait_for(REQUEST_WAIT));
  if (raced.index() == 1) {
    connection.close(IDLE_CODE, IDLE_REASON);
    co_return;
  }
  base::Result<RequestFrame> frame = std::move(std::get<0>(raced));
  const base::log::Logger log = service.logger->with("peer", peer.to_string());
  if (!frame) {
    if (caller == Caller::Stranger) {
      log_stranger_event(server.limits().noise, server.clock().now(), log,
                         fmt::format(REQUEST_FAILED, service.word, frame.error().chain_text()));
    } else {
      log.info(REQUEST_FAILED, service.word, frame.error().chain_text());
    }
    co_return;
  }
  // A stranger's slot is idle, and may go to a newcomer, only until its request is in.
  std::optional<StrangerSlot::Service> in_service;
  if (std::optional<StrangerSlot> stranger = slot->stranger()) {
    in_service.emplace(stranger->in_service(server.clock()));
  }
  base::Bytes body = std::move(frame->body);
  asio::awaitable<base::Result<void>> handling =
      handler(server, peer, std::move(body),
              request_stream(connection, *frame, facts, server.limits().noise));
  base::Result<void> handled = co_await std::move(handling);
  if (!handled) {
    const std::string text =
        fmt::format(fmt::runtime(service.stream_ended), handled.error().chain_text());
    if (caller == Caller::Stranger) {
      log_stranger_event(server.limits().noise, server.clock().now(), log, text);
    } else {
      log.info("{}", text);
    }
  }
}

std::optional<std::uint64_t> leading_kind_index(base::ByteView body) {
  // A varint of 64 bits ends within 10 bytes.
  proto::Reader reader(body);
  base::Result<std::uint64_t> index = reader.take_varint<std::uint64_t>(64);
  if (!index || *index > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return *index;
}

proto::ControlError refuse_unreadable_body(base::Clock& clock, const RequestService& service,
                                           const RequestStream& stream, base::ByteView body,
                                           const base::Error& reading_error) {
  const std::string kind =
      proto::name_unreadable_request(body, proto::RequestEnvelope::None, service.kinds);
  const bool known =
      kind == proto::UNREADABLE_REQUEST_KIND ||
      std::find(service.kinds.begin(), service.kinds.end(), kind) != service.kinds.end();
  const proto::UnreadableRequestRefusal form = known
                                                   ? proto::UnreadableRequestRefusal::CannotRead
                                                   : proto::UnreadableRequestRefusal::SenderIsNewer;
  return refuse_request_from_other_version(stream.noise, clock, stream.connection.remote_id(),
                                           stream.caller, service.word, kind, form,
                                           reading_error.chain_text());
}

asio::awaitable<base::Result<void>> send_answer_and_finish(base::Clock& clock, RequestStream stream,
                                                           base::Bytes body) {
  std::string timed_out(ANSWER_TIMED_OUT);
  base::Result<void> written = co_await proto::write_frame_within(clock, ANSWER_WAIT, stream.send,
                                                                  body, std::move(timed_out));
  if (!written) {
    co_return written;
  }
  if (base::Result<void> finished = co_await stream.send.finish(); !finished) {
    co_return finished;
  }
  // Leaving closes the connection: give the peer a moment to read the answer first.
  (void)co_await (stream.connection.closed() || clock.wait_for(STREAM_FINISH_WAIT));
  co_return base::ok();
}

asio::awaitable<base::Result<void>> run_watch_loop(ServedStore store, base::Clock& clock,
                                                   std::shared_ptr<LiveNetwork> live,
                                                   RequestStream stream, crypto::EndpointId device,
                                                   WatchState state) {
  asio::awaitable<base::Result<void>> watching =
      watch_passes(std::move(store), clock, std::move(live), stream, device, std::move(state));
  co_return co_await watch_until_closed(std::move(watching), stream.connection);
}

asio::awaitable<base::Result<void>> run_round_watch(RoundWatchParts parts, RequestStream stream,
                                                    crypto::EndpointId device, std::string network,
                                                    WatchRounds StoreJobState::* rounds,
                                                    RoundAnswers answers) {
  asio::awaitable<base::Result<void>> watching =
      round_watch(std::move(parts), stream, device, std::move(network), rounds, std::move(answers));
  co_return co_await watch_until_closed(std::move(watching), stream.connection);
}

} // namespace quorvel::control
