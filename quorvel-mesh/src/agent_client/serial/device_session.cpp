#include "quorvel/mesh/agent_client/serial/device_session.h"

#include "quorvel/mesh/pq/pq_proof.h"
#include "quorvel/mesh/rules/keeper/rules_keepers.h"

#include "quorvel/transport/endpoint/connection.h"
#include "quorvel/transport/operations/as_tuple.h"

#include "quorvel/proto/exchange.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/base/overloaded.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using boost::system::error_code;

using transport::AS_TUPLE;
// How long the end of a session waits for its helper tasks, which stop at once when asked.
constexpr std::chrono::seconds HELPERS_STOP_GRACE{2};
// Room for what the local side, the machine's stream and the timer hand the session at once.
constexpr std::size_t INBOX_SLOTS = 2 * LOCAL_CHANNEL_SLOTS;

// The local side's event channel closed.
struct LocalGone {};
// A frame from the machine on link `link`, or the failure that ended its stream.
struct FromMachine {
  std::uint64_t link = 0;
  Result<proto::SerialMessage> message;
};
// The wait numbered `wait` is over.
struct Tick {
  std::uint64_t wait = 0;
};

// Everything the session waits for comes through one queue, so that the session never races
// two receives and drops what the losing one took. Items are named before they are sent: g++ 12
// destroys a temporary of a co_await expression while the channel still holds its bytes.
using Item = std::variant<LocalEvent, LocalGone, FromMachine, Tick>;
using Inbox = asio::experimental::channel<void(error_code, Item)>;

// Whether the task that `state` belongs to was stopped. A plain function, so that a condition
// needs no co_await: g++ 12 mishandles co_await inside || and ?:.
bool is_cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<Result<void>> forward_local_events(std::shared_ptr<LocalEventChannel> events,
                                                   std::shared_ptr<Inbox> inbox) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto state = co_await asio::this_coro::cancellation_state;
  // A stop that comes between two waits is seen only here: it cancels no wait.
  while (!is_cancelled(state)) {
    auto received = co_await events->async_receive(AS_TUPLE);
    auto& code = std::get<0>(received);
    auto& event = std::get<1>(received);
    if (code) {
      if (!is_cancelled(state)) {
        Item gone{LocalGone{}};
        (void)co_await inbox->async_send(error_code{}, std::move(gone), AS_TUPLE);
      }
      co_return base::ok();
    }
    Item item{std::move(event)};
    auto sending = co_await inbox->async_send(error_code{}, std::move(item), AS_TUPLE);
    auto& sent = std::get<0>(sending);
    if (sent) {
      co_return base::ok();
    }
  }
  co_return base::ok();
}

asio::awaitable<Result<void>> read_machine(transport::RecvStream recv, std::uint64_t link,
                                           std::shared_ptr<Inbox> inbox) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto state = co_await asio::this_coro::cancellation_state;
  while (!is_cancelled(state)) {
    Result<proto::SerialMessage> message =
        co_await proto::receive_typed_message<proto::SerialMessage>(recv, proto::MAX_FRAME_LEN);
    const bool ended = !message;
    Item item{FromMachine{link, std::move(message)}};
    auto sending = co_await inbox->async_send(error_code{}, std::move(item), AS_TUPLE);
    auto& sent = std::get<0>(sending);
    if (sent || ended) {
      co_return base::ok();
    }
  }
  co_return base::ok();
}

asio::awaitable<Result<void>> tick_after(base::Clock& clock, base::Clock::duration delay,
                                         std::uint64_t wait, std::shared_ptr<Inbox> inbox) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto state = co_await asio::this_coro::cancellation_state;
  if (is_cancelled(state)) {
    co_return base::ok();
  }
  if (auto waited = co_await clock.wait_for(delay); waited) {
    Item tick{Tick{wait}};
    (void)co_await inbox->async_send(error_code{}, std::move(tick), AS_TUPLE);
  }
  co_return base::ok();
}

asio::awaitable<Result<void>> send_proof_within(transport::Connection connection, DeviceKey key,
                                                base::Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  co_await asio::this_coro::throw_if_cancelled(false);
  // Named first: g++ 12 destroys twice what a co_await expression hands a coroutine by value.
  asio::awaitable<void> sending = send_pq_proof(std::move(connection), std::move(key));
  (void)co_await (std::move(sending) || clock.wait_for(PQ_PROOF_TIME_LIMIT));
  co_return base::ok();
}

// The count of failed attempts in a row stops growing at its maximum.
void count_failure(std::uint32_t& failures) {
  if (failures < std::numeric_limits<std::uint32_t>::max()) {
    ++failures;
  }
}

bool refused_by_machine(const transport::Connection& connection) {
  const std::optional<transport::CloseReason> closed = connection.close_reason();
  return closed && closed->kind == transport::CloseReason::Kind::ByPeer &&
         closed->code == proto::CLOSE_UNAUTHORIZED.code;
}

void close_done(transport::Connection& connection) {
  connection.close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
}

// How one attempt ended.
struct Failed {
  Error error;
};
// The machine closed the connection as not for this device.
struct Refused {};
struct Declined {
  std::string text;
};
struct LinkEnded {
  std::string reason;
};
// The session's task was stopped, or its local side went.
struct Over {};
using SerialOutcome = std::variant<Failed, Refused, Declined, LinkEnded, Over>;

class Session {
public:
  Session(DeviceSessionParams params, const asio::any_io_executor& executor)
      : p_(std::move(params)), clock_(*p_.node.runtime.clock),
        inbox_(std::make_shared<Inbox>(executor, INBOX_SLOTS)), helpers_(executor) {}

  asio::awaitable<void> run() {
    const auto state = co_await asio::this_coro::cancellation_state;
    helpers_.spawn("reading the local side", forward_local_events(p_.local.events(), inbox_));
    std::uint32_t failures = 0;
    for (;;) {
      p_.status->publish(LinkStatus{LinkStatus::Connecting{}});
      SerialOutcome outcome = co_await attempt(failures);
      if (is_cancelled(state)) {
        break;
      }
      // The wait before the next attempt; none when the session is over.
      using Delay = std::optional<base::Clock::duration>;
      const Delay delay = std::visit(
          base::Overloaded{
              [&](Failed& failed) -> Delay {
                count_failure(failures);
                p_.status->publish(LinkStatus{LinkStatus::Waiting{failed.error.chain_text()}});
                return retry_delay(failures);
              },
              [&](Refused&) -> Delay {
                count_failure(failures);
                p_.status->publish(
                    LinkStatus{LinkStatus::Declined{std::string(MACHINE_REFUSES_DEVICE_TEXT)}});
                return DECLINED_RETRY_DELAY;
              },
              [&](Declined& declined) -> Delay {
                p_.status->publish(LinkStatus{LinkStatus::Declined{std::move(declined.text)}});
                return DECLINED_RETRY_DELAY;
              },
              [&](LinkEnded& ended) -> Delay {
                p_.status->publish(LinkStatus{LinkStatus::Waiting{std::move(ended.reason)}});
                return LINK_ENDED_RETRY_DELAY;
              },
              [](Over&) -> Delay { return std::nullopt; },
          },
          outcome);
      if (!delay) {
        break;
      }
      const bool again = co_await wait_between_attempts(*delay);
      if (!again) {
        break;
      }
    }
  }

  // Ends the helper tasks; the session's local side goes with the session.
  asio::awaitable<void> stop() {
    inbox_->cancel();
    inbox_->close();
    (void)co_await helpers_.stop(clock_, HELPERS_STOP_GRACE);
  }

private:
  asio::awaitable<SerialOutcome> attempt(std::uint32_t& failures) {
    Result<transport::Connection> connected = co_await connect();
    if (!connected) {
      co_return Failed{std::move(connected.error())};
    }
    transport::Connection connection = std::move(*connected);
    helpers_.spawn("sending the post-quantum proof", send_proof_within(connection, p_.key, clock_));
    if (auto checked = co_await check_machine_proof(connection); !checked) {
      if (!connection.close_reason()) {
        connection.close(PQ_PROOF_CLOSE_CODE, NO_PQ_PROOF_REASON);
        co_return Failed{std::move(checked.error())};
      }
      // The connection closed meanwhile: what follows fails with the reason of that close, which
      // tells more than the missing proof.
    }

    Result<transport::BiStream> stream = co_await connection.open_bi();
    if (!stream) {
      co_return after_failure(connection, std::move(stream.error()));
    }
    auto halves = std::move(*stream).split();
    const proto::DeviceRequest request{proto::DeviceRequest::Open{p_.port, p_.settings}};
    if (auto sent = co_await proto::send_typed_message(halves.first, request); !sent) {
      co_return after_failure(connection, std::move(sent.error()));
    }
    asio::awaitable<Result<proto::DeviceAnswer>> reading =
        proto::receive_typed_message<proto::DeviceAnswer>(halves.second,
                                                          proto::DEVICE_ANSWER_LIMIT);
    std::optional<Result<proto::DeviceAnswer>> answer =
        co_await proto::within_time_limit(clock_, DEVICE_ANSWER_TIME_LIMIT, std::move(reading));
    const auto state = co_await asio::this_coro::cancellation_state;
    if (is_cancelled(state)) {
      co_return Over{};
    }
    if (!answer) {
      co_return Failed{Error(std::string(MACHINE_DID_NOT_ANSWER_TEXT), base::ErrorKind::TimedOut)};
    }
    if (!*answer) {
      if (refused_by_machine(connection)) {
        co_return Refused{};
      }
      co_return Failed{std::move(answer->error()).context("{}", READING_MACHINE_ANSWER_TEXT)};
    }
    using A = proto::DeviceAnswer;
    std::optional<Declined> declined =
        std::visit(base::Overloaded{
                       [](A::Opened&) -> std::optional<Declined> { return std::nullopt; },
                       [](A::Declined& refusal) -> std::optional<Declined> {
                         return Declined{std::move(refusal.text)};
                       },
                       [](A::Ports&) -> std::optional<Declined> {
                         return Declined{std::string(proto::MACHINE_ANSWERED_ELSE_TEXT)};
                       },
                   },
                   (*answer)->value);
    if (declined) {
      close_done(connection);
      co_return std::move(*declined);
    }

    failures = 0;
    p_.status->publish(LinkStatus{LinkStatus::Linked{}});
    const std::uint64_t link = ++links_;
    helpers_.spawn("reading the machine's serial port",
                   read_machine(std::move(halves.second), link, inbox_));
    SerialOutcome ended = co_await pump(halves.first, link);
    close_done(connection);
    co_return ended;
  }

  asio::awaitable<Result<transport::Connection>> connect() {
    std::vector<std::string> protocols = {std::string(proto::DEVICE_PROTOCOL)};
    asio::awaitable<Result<transport::Connection>> connecting =
        p_.node.endpoint.connect(p_.machine, std::move(protocols));
    std::optional<Result<transport::Connection>> connected =
        co_await proto::within_time_limit(clock_, DEVICE_CONNECT_LIMIT, std::move(connecting));
    if (!connected) {
      co_return Error(std::string(MACHINE_NOT_ANSWERING_TEXT), base::ErrorKind::TimedOut);
    }
    if (!*connected) {
      co_return std::move(connected->error()).context("{}", MACHINE_NOT_ANSWERING_TEXT);
    }
    co_return std::move(**connected);
  }

  // Checks the machine's proof when the rules of any network here record its key.
  asio::awaitable<Result<void>> check_machine_proof(const transport::Connection& connection) {
    const std::optional<proto::Bytes32> recorded = find_device_pq_fingerprint(p_.machine);
    if (!recorded) {
      co_return base::ok();
    }
    asio::awaitable<Result<PqProof>> reading = read_pq_proof(connection);
    std::string missing(PQ_PROOF_MISSING);
    Result<PqProof> proof = co_await proto::with_time_limit(clock_, PQ_PROOF_TIME_LIMIT,
                                                            std::move(reading), std::move(missing));
    if (!proof) {
      co_return std::move(proof.error());
    }
    co_return check_pq_proof(connection, p_.machine, *proof, *recorded);
  }

  // A failure once the request is under way: the machine's refusal when it closed the
  // connection as not for this device.
  static SerialOutcome after_failure(const transport::Connection& connection, Error error) {
    if (refused_by_machine(connection)) {
      return Refused{};
    }
    return Failed{std::move(error)};
  }

  asio::awaitable<SerialOutcome> pump(transport::SendStream& send, std::uint64_t link) {
    const auto state = co_await asio::this_coro::cancellation_state;
    // Checked before each wait too: a stop between two waits cancels neither.
    while (!is_cancelled(state)) {
      auto received = co_await inbox_->async_receive(AS_TUPLE);
      if (std::get<0>(received) || is_cancelled(state)) {
        co_return Over{};
      }
      Item& item = std::get<1>(received);
      // Made outside the co_await, whose temporaries g++ 12 destroys twice.
      asio::awaitable<std::optional<SerialOutcome>> handling = std::visit(
          base::Overloaded{
              [&](LocalEvent& event) { return from_local(send, event); },
              [&](LocalGone&) {
                local_gone_ = true;
                return ended_with(LinkEnded{std::string(PORT_STOPPED_TEXT)});
              },
              [&](FromMachine& from) {
                // Frames of earlier links are stale here.
                return from.link == link ? from_machine(from.message) : ended_with(std::nullopt);
              },
              // Ticks of waits are stale here.
              [](Tick&) { return ended_with(std::nullopt); },
          },
          item);
      std::optional<SerialOutcome> ended = co_await std::move(handling);
      if (ended) {
        co_return std::move(*ended);
      }
    }
    co_return Over{};
  }

  // Takes `event` by reference: a value made for a coroutine inside a co_await expression is
  // what g++ 12 destroys twice.
  asio::awaitable<std::optional<SerialOutcome>> from_local(transport::SendStream& send,
                                                           LocalEvent& event) {
    using M = proto::SerialMessage;
    using Message = std::optional<M>;
    std::optional<SerialOutcome> ends;
    // The frame for the machine; none when the event changes nothing there.
    Message message = std::visit(base::Overloaded{
                                     [&](LocalEvent::Data& data) -> Message {
                                       p_.counters->bytes_sent += data.bytes.size();
                                       return M{M::Data{std::move(data.bytes)}};
                                     },
                                     [&](LocalEvent::Lines& lines) -> Message {
                                       if (!p_.is_serial) {
                                         return std::nullopt;
                                       }
                                       return M{M::Lines{{lines.levels[1], lines.levels[0]}}};
                                     },
                                     [&](LocalEvent::Speed& speed) -> Message {
                                       if (speed.speed == p_.settings.speed) {
                                         return std::nullopt;
                                       }
                                       p_.settings.speed = speed.speed;
                                       return M{M::Settings{p_.settings}};
                                     },
                                     [&](LocalEvent::Broken& broken) -> Message {
                                       ends = LinkEnded{broken.text};
                                       return M{M::End{broken.text}};
                                     },
                                 },
                                 event.value);
    if (!message) {
      co_return std::nullopt;
    }
    if (auto sent = co_await proto::send_typed_message(send, *message); !sent) {
      co_return lost(sent.error());
    }
    co_return ends;
  }

  asio::awaitable<std::optional<SerialOutcome>>
  from_machine(Result<proto::SerialMessage>& message) {
    if (!message) {
      if (message.error().is(base::ErrorKind::UnexpectedEof)) {
        co_return LinkEnded{std::string(LINK_CLOSED_TEXT)};
      }
      co_return lost(message.error());
    }
    using M = proto::SerialMessage;
    using Command = std::optional<LocalCommand>;
    std::optional<SerialOutcome> ended;
    // What the local side is to do; none for what it has no part in.
    Command command = std::visit(
        base::Overloaded{
            [&](M::Data& data) -> Command {
              p_.counters->bytes_received += data.bytes.size();
              return LocalCommand{LocalCommand::Data{std::move(data.bytes)}};
            },
            [&](M::Status& status) -> Command {
              if (!p_.is_serial) {
                return std::nullopt;
              }
              return LocalCommand{LocalCommand::Lines{{status.levels[1], status.levels[0]}}};
            },
            [&](M::End& end) -> Command {
              ended = LinkEnded{end.reason.empty() ? std::string(LINK_CLOSED_TEXT) : end.reason};
              return std::nullopt;
            },
            // The machine's settings and output lines change nothing here, and a device drops
            // a break from the machine.
            [](const base::OneOf<M::Settings, M::Lines, M::Raw> auto&) -> Command {
              return std::nullopt;
            },
        },
        message->value);
    if (ended) {
      co_return ended;
    }
    if (!command) {
      co_return std::nullopt;
    }
    auto sending =
        co_await p_.local.commands()->async_send(error_code{}, std::move(*command), AS_TUPLE);
    auto& code = std::get<0>(sending);
    if (code) {
      // The local side closed its end: it is gone.
      local_gone_ = true;
      co_return LinkEnded{std::string(PORT_STOPPED_TEXT)};
    }
    co_return std::nullopt;
  }

  // An outcome ready at once, for a visit whose other cases await one.
  static asio::awaitable<std::optional<SerialOutcome>>
  ended_with(std::optional<SerialOutcome> outcome) {
    co_return outcome;
  }

  static SerialOutcome lost(const Error& error) {
    return LinkEnded{fmt::format(fmt::runtime(CONNECTION_LOST_FORMAT), error.chain_text())};
  }

  // Waits `delay`, taking the local side's speed meanwhile. False when the session is to end:
  // the local side closed or broke, or the task was stopped.
  asio::awaitable<bool> wait_between_attempts(base::Clock::duration delay) {
    if (local_gone_) {
      co_return false;
    }
    const std::uint64_t wait = ++waits_;
    helpers_.spawn("waiting between attempts", tick_after(clock_, delay, wait, inbox_));
    const auto state = co_await asio::this_coro::cancellation_state;
    while (!is_cancelled(state)) {
      auto received = co_await inbox_->async_receive(AS_TUPLE);
      if (std::get<0>(received) || is_cancelled(state)) {
        co_return false;
      }
      // Whether the session goes on, once the wait is decided.
      using Decided = std::optional<bool>;
      const auto from_local_side = [&](LocalEvent& event) {
        return std::visit(
            base::Overloaded{
                [&](LocalEvent::Speed& speed) -> Decided {
                  p_.settings.speed = speed.speed;
                  return std::nullopt;
                },
                [&](LocalEvent::Broken& broken) -> Decided {
                  p_.status->publish(LinkStatus{LinkStatus::Waiting{
                      fmt::format(fmt::runtime(LOCAL_SIDE_BROKE_FORMAT), broken.text)}});
                  return false;
                },
                // Data and line levels have nowhere to go while no link is open.
                [](const base::OneOf<LocalEvent::Data, LocalEvent::Lines> auto&) -> Decided {
                  return std::nullopt;
                },
            },
            event.value);
      };
      const Decided decided =
          std::visit(base::Overloaded{
                         [&](Tick& tick) -> Decided {
                           return tick.wait == wait ? Decided(true) : std::nullopt;
                         },
                         [&](LocalGone&) -> Decided {
                           local_gone_ = true;
                           return false;
                         },
                         [&](LocalEvent& event) -> Decided { return from_local_side(event); },
                         // Frames of a link that ended are stale.
                         [](FromMachine&) -> Decided { return std::nullopt; },
                     },
                     std::get<1>(received));
      if (decided) {
        co_return *decided;
      }
    }
    co_return false;
  }

  DeviceSessionParams p_;
  base::Clock& clock_;
  std::shared_ptr<Inbox> inbox_;
  base::StopSource helpers_;
  std::uint64_t links_ = 0;
  std::uint64_t waits_ = 0;
  bool local_gone_ = false;
};

} // namespace

base::Clock::duration retry_delay(std::uint32_t failures) {
  return FAILURE_RETRY_UNIT * (1U << std::min(failures, FAILURE_RETRY_MAX_SHIFT));
}

asio::awaitable<void> run_device_session(DeviceSessionParams params) {
  // The session handles its own stop: a stopped wait ends the loop, and the helpers are ended
  // before it returns.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto executor = co_await asio::this_coro::executor;
  Session session(std::move(params), executor);
  co_await session.run();
  co_await session.stop();
}

} // namespace quorvel::mesh
