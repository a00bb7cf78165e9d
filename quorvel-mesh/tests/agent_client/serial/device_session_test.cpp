/*
 * Runs the device session against a scripted machine on the same io_context and checks what comes
 * out on each side. Local events sent by a test pass through the session and are recorded by the
 * machine as serial messages; messages sent by the machine come back as local commands. The status
 * watch tells a test how far the session is, and the fixture's clock moves only when a test
 * advances it, so retry delays and time limits are checked without waiting for them. A test sets
 * the machine up first, then starts the session, and lets it end before leaving. The last test
 * uses a TCP port and socat processes instead.
 */
#include "quorvel/mesh/agent_client/serial/device_session.h"

#include "quorvel/mesh/agent_client/serial/serial_link.h"
#include "quorvel/mesh/pq/pq_proof.h"
#include "quorvel/mesh/rules/rules_hashes.h"

#include "quorvel/proto/device_messages.h"
#include "quorvel/proto/exchange.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/protocol_ids.h"

#include "../../machine_fixture.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proto::SerialMessage;
using transport::testing::run;

// The settings that the first request of a session asks for. Tests build changed ones with
// at_speed, so a comparison covers the fields that must stay the same too.
const proto::SerialSettings SETTINGS{115200, 8, proto::Parity::None, 1, proto::FlowControl::None};

// Messages and events made outside the coroutines: g++ 12 cannot keep the arrays behind brace
// initializers in a coroutine frame.
base::Bytes serial_bytes(std::string_view text) {
  return base::Bytes(text.begin(), text.end());
}
LocalEvent local_data(std::string_view text) {
  return {LocalEvent::Data{serial_bytes(text)}};
}
LocalEvent local_lines(std::uint8_t a, std::uint8_t b) {
  return {LocalEvent::Lines{{a, b}}};
}
LocalEvent local_speed(std::uint32_t speed) {
  return {LocalEvent::Speed{speed}};
}
LocalEvent local_broken(std::string text) {
  return {LocalEvent::Broken{std::move(text)}};
}
SerialMessage data_message(std::string_view text) {
  return {SerialMessage::Data{serial_bytes(text)}};
}
SerialMessage lines_message(std::uint8_t a, std::uint8_t b) {
  return {SerialMessage::Lines{{a, b}}};
}
SerialMessage status_message(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {SerialMessage::Status{{a, b, c, d}}};
}
SerialMessage end_message(std::string reason) {
  return {SerialMessage::End{std::move(reason)}};
}
LocalCommand command_data(std::string_view text) {
  return {LocalCommand::Data{serial_bytes(text)}};
}
LocalCommand command_lines(std::uint8_t a, std::uint8_t b) {
  return {LocalCommand::Lines{{a, b}}};
}
proto::SerialSettings at_speed(std::uint32_t speed) {
  proto::SerialSettings settings = SETTINGS;
  settings.speed = speed;
  return settings;
}
// A list of events or messages, made outside the coroutines that send them.
template <class T, class... Items> std::vector<T> list_of(Items... items) {
  // The fold below pushes the arguments from left to right, so the list keeps the order in which
  // they are written.
  std::vector<T> list;
  (list.push_back(std::move(items)), ...);
  return list;
}

// What the machine should record for the four local events of bytes_flow_both_ways: the levels 1,
// 0 arrive swapped as 0, 1, the repeated speed gives nothing, and 9600 travels as a complete set
// of settings.
std::vector<SerialMessage> first_link_sent() {
  return {data_message("at\r"), lines_message(0, 1), {SerialMessage::Settings{at_speed(9600)}}};
}
std::vector<SerialMessage> only(SerialMessage message) {
  return {std::move(message)};
}
// The expected wait after a number of failures in a row, counted from 1: one failure gives 1 s,
// three give 1 << 2 = 4 s, and five give 16 s, cut to 8 s.
base::Clock::duration doubling_delay(std::uint32_t failures) {
  return std::min<base::Clock::duration>(std::chrono::seconds(1) * (1 << (failures - 1)),
                                         std::chrono::seconds(8));
}

// Polls `ready` every millisecond of real time; the bound only fails a hung test. Callers name
// `ready`: g++ 12 destroys a temporary of a co_await expression twice.
asio::awaitable<bool> eventually(const std::function<bool()>& ready, int turns = 10'000) {
  // This timer is separate from the fixture's clock, so polling never moves the time that the
  // session's delays are measured in.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < turns && !ready(); ++i) {
    timer.expires_after(1ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Asks once more, so a condition that came true during the last wait still counts.
  co_return ready();
}

// Lets everything that is ready on the context run.
asio::awaitable<void> settle() {
  // Each post resumes behind the handlers already queued, so a chain in which one handler starts
  // the next gets fifty turns. No timer is waited for.
  for (int i = 0; i < 50; ++i) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

// What the machine does with an attempt once it has read the request.
enum class Machine {
  // Opens the port and records what the device sends until the stream ends.
  Link,
  Decline,
  // Answers with its port list, which is not what was asked.
  Ports,
  // Ends its side of the stream without an answer.
  HangUp,
  // Never answers.
  Silent,
  // Closes the connection as not for this device, before answering.
  Refuse,
};

// Public, so that the test bodies, which are coroutines of their own, reach it.
class DeviceSessionTest : public testing::MachineFixture {
public:
  using MachineFixture::clock_;
  using MachineFixture::machine_side_closed;

  // The machine serves the device protocol, behaving as `script` says for each attempt in turn
  // and as its last entry from then on.
  void serve(std::vector<Machine> script) {
    // Needs at least one entry, because serve_one picks entry min(attempts_, size - 1). With three
    // entries, the attempts 0, 1, 2 and 7 use entries 0, 1, 2 and 2.
    script_ = std::move(script);
    start_machine({std::string(proto::DEVICE_PROTOCOL)},
                  [this](transport::Connection connection) { return serve_one(connection); });
  }

  // Starts the session with a local side of the test's own.
  void start_session(bool is_serial) {
    // Channels, status and counters are new for each session, so a test can start another one
    // after the first has ended. It must then set ended_ back to false itself.
    local_ = LocalChannels::make(io_.get_executor());
    status_ = std::make_shared<LinkStatusWatch>(io_.get_executor());
    counters_ = std::make_shared<LinkCounters>();
    DeviceSessionParams params{node_,     device_key_, machine_key_.id(),
                               "COM7",    SETTINGS,    LocalSide(local_),
                               is_serial, status_,     counters_};
    asio::co_spawn(
        io_, run_device_session(std::move(params)),
        asio::bind_cancellation_slot(stop_.slot(), [this](const std::exception_ptr& error) {
          // This holds for a cancelled session too: a stop has to finish the coroutine normally,
          // not by an exception that leaves it.
          EXPECT_FALSE(error);
          ended_ = true;
        }));
  }

  // Stops the session and runs until it has ended.
  void stop_session() {
    // A session that has already ended by itself needs no signal, so the call is valid then as
    // well.
    if (!ended_) {
      stop_.emit(asio::cancellation_type::terminal);
    }
    // The signal only asks for the end. The context has to run for the session to act on it and
    // for the completion handler to set ended_.
    run(io_, until_ended());
    EXPECT_TRUE(ended_);
  }

  // Serves a stop as well as the tests in which the local side makes the session end by itself.
  asio::awaitable<void> until_ended() {
    const std::function<bool()> done = [this] {
      return ended_;
    };
    EXPECT_TRUE(co_await eventually(done));
  }

  // Compares the kind of status only; a text it carries is left to the caller.
  template <class Variant> bool status_is() const {
    return std::holds_alternative<Variant>(status_->get().value);
  }

  // Waits until the status is `Variant` and gives its text ("" for variants without one).
  template <class Variant> asio::awaitable<std::string> status_becomes() {
    // A status that already has this kind ends the wait at once, so a caller who expects a second
    // one of the same kind must first see the session move on.
    const std::function<bool()> reached = [this] {
      return status_is<Variant>();
    };
    EXPECT_TRUE(co_await eventually(reached)) << "status index " << status_->get().value.index();
    const LinkStatus status = status_->get();
    if (const auto* waiting = std::get_if<LinkStatus::Waiting>(&status.value)) {
      co_return waiting->text;
    }
    if (const auto* declined = std::get_if<LinkStatus::Declined>(&status.value)) {
      co_return declined->text;
    }
    co_return std::string();
  }

  // Waits until a link is open and the machine's side of it is ready to send.
  asio::awaitable<void> linked() {
    co_await status_becomes<LinkStatus::Linked>();
    // The session can report the link before serve_one has resumed from sending its answer and
    // stored the stream, so the status alone does not allow machine_sends yet.
    const std::function<bool()> ready = [this] {
      return machine_send_.has_value();
    };
    EXPECT_TRUE(co_await eventually(ready));
  }

  // Counts requests that the machine has read. An attempt that fails while connecting or at the
  // key proof does not show here.
  asio::awaitable<bool> attempts_reach(std::size_t count) {
    const std::function<bool()> reached = [this, count] {
      return attempts_ >= count;
    };
    co_return co_await eventually(reached);
  }

  // Checks that the session waits exactly `delay` after the attempt that made it wait: nothing
  // happens a millisecond before, and the next attempt starts at `delay`.
  asio::awaitable<void> expect_next_attempt_after(base::Clock::duration delay) {
    // Call this once the session is in its wait, which callers learn from the status. A delay of
    // 500 ms is checked as 499 ms without a change and then 1 ms more.
    const std::size_t before = attempts_;
    const std::uint64_t version = status_->version();
    clock_.advance(delay - 1ms);
    co_await settle();
    // The version is compared instead of the status, so a change that has already led back to an
    // equal status is noticed as well.
    EXPECT_EQ(status_->version(), version) << "moved on before the wait was over";
    clock_.advance(1ms);
    EXPECT_TRUE(co_await attempts_reach(before + 1));
  }

  // The recorded messages are not cleared between links, so the count covers the whole test.
  asio::awaitable<bool> device_sent(std::size_t count) {
    const std::function<bool()> reached = [this, count] {
      return from_device_.size() >= count;
    };
    co_return co_await eventually(reached);
  }

  asio::awaitable<std::optional<LocalCommand>> next_command() {
    // as_tuple turns a channel error into a value, which becomes nullopt here, where a plain
    // use_awaitable would throw. The wait has no limit of its own, so call it when a command is
    // due.
    auto received = co_await local_.commands->async_receive(asio::as_tuple(asio::use_awaitable));
    auto& code = std::get<0>(received);
    auto& command = std::get<1>(received);
    if (code) {
      co_return std::nullopt;
    }
    co_return std::move(command);
  }

  // Both take what they send by reference to a named list: g++ 12 destroys twice a temporary
  // that a co_await expression hands to a coroutine.
  asio::awaitable<void> local_sends(const std::vector<LocalEvent>& events) {
    for (const LocalEvent& event : events) {
      // Each send is awaited before the next one starts, which keeps the events in list order.
      auto sending = co_await local_.events->async_send(boost::system::error_code{}, event,
                                                        asio::as_tuple(asio::use_awaitable));
      EXPECT_FALSE(std::get<0>(sending));
    }
  }

  asio::awaitable<void> machine_sends(const std::vector<SerialMessage>& messages) {
    // Call it after linked(): the stream is there only once serve_one has answered with Opened.
    EXPECT_TRUE(machine_send_);
    for (const SerialMessage& message : messages) {
      auto sent = co_await proto::send_typed_message(*machine_send_, message);
      EXPECT_TRUE(sent) << sent.error().chain_text();
    }
  }

  std::vector<Machine> script_;
  // The number of requests read, which is also the position in script_ for the next one.
  std::size_t attempts_ = 0;
  std::vector<proto::DeviceRequest> requests_;
  std::vector<SerialMessage> from_device_;
  // Belongs to the newest link: emptied when a request arrives and filled after an Opened answer.
  std::optional<transport::SendStream> machine_send_;

  // The test's end of the local side. It stays with the fixture, so a test can look at the stop
  // flag after the session has gone.
  LocalChannels local_;
  std::shared_ptr<LinkStatusWatch> status_;
  std::shared_ptr<LinkCounters> counters_;
  asio::cancellation_signal stop_;
  bool ended_ = false;

private:
  // Takes the connection by value, so the coroutine frame keeps it alive for as long as this
  // machine has to hold it.
  asio::awaitable<void> serve_one(transport::Connection connection) {
    auto stream = co_await connection.accept_bi();
    if (!stream) {
      co_return;
    }
    // The first half sends and the second receives.
    auto halves = std::move(*stream).split();
    auto request = co_await proto::receive_typed_message<proto::DeviceRequest>(
        halves.second, proto::MAX_FRAME_LEN);
    if (!request) {
      co_return;
    }
    requests_.push_back(*request);
    // Drops the previous link's stream before the new answer goes out; otherwise linked() could
    // take the old one for the new link's.
    machine_send_.reset();
    const Machine behaviour = script_[std::min(attempts_, script_.size() - 1)];
    ++attempts_;
    proto::DeviceAnswer answer;
    switch (behaviour) {
    case Machine::Link:
      answer.value = proto::DeviceAnswer::Opened{};
      break;
    case Machine::Decline:
      answer.value = proto::DeviceAnswer::Declined{"the port is in use"};
      break;
    case Machine::Ports:
      answer.value = proto::DeviceAnswer::Ports{};
      break;
    // Finishing the sending half makes the session see the end of the stream where it expects an
    // answer, which counts as a failure and not as a refusal.
    case Machine::HangUp:
      (void)co_await halves.first.finish();
      co_return;
    // Waits for the other side to close, because returning would destroy the connection and the
    // session would see that instead of silence.
    case Machine::Silent:
      (void)co_await connection.closed();
      co_return;
    case Machine::Refuse:
      connection.close(proto::CLOSE_UNAUTHORIZED.code, proto::CLOSE_UNAUTHORIZED.reason);
      co_return;
    }
    auto answered = co_await proto::send_typed_message(halves.first, answer);
    if (!answered) {
      co_return;
    }
    // After a refusal too, the connection is held until the session closes it, so the answer is
    // not cut off by this side going away.
    if (behaviour != Machine::Link) {
      (void)co_await connection.closed();
      co_return;
    }
    // The test bodies send on this half while the loop below goes on reading the other, so neither
    // direction waits for the other.
    machine_send_ = std::move(halves.first);
    for (;;) {
      auto message =
          co_await proto::receive_typed_message<SerialMessage>(halves.second, proto::MAX_FRAME_LEN);
      // The end of the stream arrives here as a failed receive and ends the recording for this
      // link.
      if (!message) {
        co_return;
      }
      from_device_.push_back(std::move(*message));
    }
  }
};

asio::awaitable<void> bytes_flow_both_ways(DeviceSessionTest* t) {
  co_await t->linked();
  CO_ASSERT_TRUE(t->requests_.size() == 1);
  EXPECT_EQ(t->requests_[0], (proto::DeviceRequest{proto::DeviceRequest::Open{"COM7", SETTINGS}}));

  // The machine's output lines are the local port's input lines the other way round, and so
  // the other way.
  const auto typed = list_of<LocalEvent>(local_data("at\r"), local_lines(1, 0),
                                         local_speed(SETTINGS.speed), local_speed(9600));
  co_await t->local_sends(typed);
  CO_ASSERT_TRUE(co_await t->device_sent(3));
  EXPECT_EQ(t->from_device_, first_link_sent()) << "an unchanged speed sends nothing";

  // Only the data and the status should give commands. The status starts with 1, 0, which comes
  // out swapped as 0, 1; had the Raw or Lines message given a command, it would stand in that
  // place.
  const auto answered =
      list_of<SerialMessage>(data_message("OK"), SerialMessage{SerialMessage::Raw{7}},
                             lines_message(1, 1), status_message(1, 0, 1, 1));
  co_await t->machine_sends(answered);
  auto output = co_await t->next_command();
  EXPECT_EQ(output, command_data("OK"));
  auto lines = co_await t->next_command();
  EXPECT_EQ(lines, command_lines(0, 1));
  // Only data counts: "at\r" is three bytes and "OK" two, while levels, settings and status add
  // nothing.
  EXPECT_EQ(t->counters_->bytes_sent, 3u);
  EXPECT_EQ(t->counters_->bytes_received, 2u);

  // An end without a reason is "closed"; the next attempt uses the speed the link ended with.
  const auto end = list_of<SerialMessage>(end_message(""));
  co_await t->machine_sends(end);
  EXPECT_EQ(co_await t->status_becomes<LinkStatus::Waiting>(), LINK_CLOSED_TEXT);
  co_await t->expect_next_attempt_after(LINK_ENDED_RETRY_DELAY);
  co_await t->status_becomes<LinkStatus::Linked>();
  CO_ASSERT_TRUE(t->requests_.size() == 2);
  // The local program's last speed outlives the link: the second request asks for 9600, not for
  // the speed in SETTINGS.
  EXPECT_EQ(std::get<proto::DeviceRequest::Open>(t->requests_[1].value).settings, at_speed(9600));
}

TEST_F(DeviceSessionTest, BytesSettingsAndSwappedLinesFlowOnALinkedSerialPort) {
  serve({Machine::Link});
  start_session(true);
  run(io_, bytes_flow_both_ways(this));
  stop_session();
}

asio::awaitable<void> lines_stay_local(DeviceSessionTest* t) {
  co_await t->linked();
  const auto answered = list_of<SerialMessage>(status_message(1, 1, 1, 1), data_message("x"));
  co_await t->machine_sends(answered);
  // The levels go before the data, so once "y" has arrived, a lines message would already stand in
  // front of it in the record.
  const auto typed = list_of<LocalEvent>(local_lines(1, 1), local_data("y"));
  co_await t->local_sends(typed);
  auto first = co_await t->next_command();
  EXPECT_EQ(first, command_data("x")) << "the status was dropped";
  CO_ASSERT_TRUE(co_await t->device_sent(1));
  co_await settle();
  EXPECT_EQ(t->from_device_, only(data_message("y")));

  // The machine's end reason is the link's.
  const auto end = list_of<SerialMessage>(end_message("unplugged"));
  co_await t->machine_sends(end);
  EXPECT_EQ(co_await t->status_becomes<LinkStatus::Waiting>(), "unplugged");
}

TEST_F(DeviceSessionTest, ATcpLocalSideExchangesNoLineLevels) {
  serve({Machine::Link});
  start_session(false);
  run(io_, lines_stay_local(this));
  stop_session();
}

asio::awaitable<void> backs_off(DeviceSessionTest* t) {
  // Four failures: 1, 2, 4 and 8 seconds, and 8 from then on.
  for (std::uint32_t failures = 1; failures <= 5; ++failures) {
    SCOPED_TRACE(failures);
    const std::string text = co_await t->status_becomes<LinkStatus::Waiting>();
    // Only the start of the text is fixed, as it names the step that failed; what follows it is
    // left open.
    EXPECT_TRUE(text.starts_with(READING_MACHINE_ANSWER_TEXT)) << text;
    co_await t->expect_next_attempt_after(doubling_delay(failures));
  }
  // The sixth attempt links, which sets the count back: its end waits 500 ms, and the failure
  // after it 1 s again.
  co_await t->linked();
  const auto end = list_of<SerialMessage>(end_message("bye"));
  co_await t->machine_sends(end);
  EXPECT_EQ(co_await t->status_becomes<LinkStatus::Waiting>(), "bye");
  co_await t->expect_next_attempt_after(LINK_ENDED_RETRY_DELAY);
  // The script's last entry hangs up on the seventh attempt. Had the five earlier failures still
  // counted, the wait after this one would be 8 s and not 1 s.
  co_await t->status_becomes<LinkStatus::Waiting>();
  co_await t->expect_next_attempt_after(1s);
}

TEST_F(DeviceSessionTest, FailedAttemptsBackOffAndAnOpenedLinkStartsAgain) {
  // Five hang-ups for the loop in backs_off, one link, and a hang-up for each attempt after that.
  serve({Machine::HangUp, Machine::HangUp, Machine::HangUp, Machine::HangUp, Machine::HangUp,
         Machine::Link, Machine::HangUp});
  start_session(true);
  run(io_, backs_off(this));
  stop_session();
}

TEST(DeviceSessionRetry, DelaysDoubleUpToEightSeconds) {
  // The last case is the largest possible count, where doubling without a bound would overflow
  // long before a limit could be applied to the result.
  const std::pair<std::uint32_t, base::Clock::duration> cases[] = {
      {1, 1s}, {2, 2s}, {3, 4s}, {4, 8s}, {5, 8s}, {std::numeric_limits<std::uint32_t>::max(), 8s}};
  for (const auto& [failures, delay] : cases) {
    EXPECT_EQ(retry_delay(failures), delay) << failures;
  }
}

asio::awaitable<void> machine_refuses(DeviceSessionTest* t, std::string want) {
  EXPECT_EQ(co_await t->status_becomes<LinkStatus::Declined>(), want);
  // This also starts the attempt that meets the next script entry, so the next call finds the
  // session where it needs it.
  co_await t->expect_next_attempt_after(DECLINED_RETRY_DELAY);
}

TEST_F(DeviceSessionTest, RefusalsShowAsDeclinedAndWaitTenSeconds) {
  const std::pair<Machine, std::string_view> cases[] = {
      {Machine::Decline, "the port is in use"},
      {Machine::Ports, proto::MACHINE_ANSWERED_ELSE_TEXT},
      {Machine::Refuse, MACHINE_REFUSES_DEVICE_TEXT},
  };
  // The script follows the order of `cases`, because each round of the loop checks the attempt
  // that the round before it started.
  serve({cases[0].first, cases[1].first, cases[2].first});
  start_session(true);
  for (const auto& [machine, text] : cases) {
    SCOPED_TRACE(text);
    run(io_, machine_refuses(this, std::string(text)));
  }
  stop_session();
}

asio::awaitable<void> answer_times_out(DeviceSessionTest* t) {
  CO_ASSERT_TRUE(co_await t->attempts_reach(1));
  // The request has been read, but the session may not yet be waiting for the answer. These turns
  // let it set its time limit, since an advance made earlier would not count towards it.
  co_await settle();
  t->clock_.advance(DEVICE_ANSWER_TIME_LIMIT);
  EXPECT_EQ(co_await t->status_becomes<LinkStatus::Waiting>(), MACHINE_DID_NOT_ANSWER_TEXT);
}

TEST_F(DeviceSessionTest, AMachineThatNeverAnswersTimesOut) {
  serve({Machine::Silent});
  start_session(true);
  run(io_, answer_times_out(this));
  stop_session();
}

asio::awaitable<void> connect_times_out(DeviceSessionTest* t) {
  // No request reaches the machine in this test, so attempts_ cannot show progress. A wait on the
  // clock shows that the connect limit is running and that advancing will reach it.
  const std::function<bool()> connecting = [t] {
    return t->clock_.pending_waits() > 0;
  };
  CO_ASSERT_TRUE(co_await eventually(connecting));
  t->clock_.advance(DEVICE_CONNECT_LIMIT);
  EXPECT_EQ(co_await t->status_becomes<LinkStatus::Waiting>(), MACHINE_NOT_ANSWERING_TEXT);
}

TEST_F(DeviceSessionTest, AMachineThatCannotBeReachedTimesOut) {
  // serve_one is not installed here, so nothing reads a request or counts an attempt.
  start_machine({}, {});
  start_session(true);
  run(io_, connect_times_out(this));
  stop_session();
}

asio::awaitable<void> proof_is_checked(DeviceSessionTest* t, bool right_key) {
  if (right_key) {
    EXPECT_EQ(co_await t->status_becomes<LinkStatus::Linked>(), "");
    co_return;
  }
  EXPECT_EQ(co_await t->status_becomes<LinkStatus::Waiting>(), PQ_KEY_NOT_RECORDED);
  // Looks at the close from the machine's side, where the code and the reason must have arrived as
  // the session sent them.
  auto closed = co_await t->machine_side_closed();
  CO_ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->code, PQ_PROOF_CLOSE_CODE);
  EXPECT_EQ(closed->reason, NO_PQ_PROOF_REASON);
  EXPECT_EQ(t->attempts_, 0u) << "nothing was asked of a machine that did not prove its key";
}

TEST_F(DeviceSessionTest, AMachineWhoseRecordedKeyItProvesIsUsed) {
  // The recorded digest is derived from the key the machine runs with, so its proof matches.
  record_machine_key(pq_key_digest(derive_device_pq_key(machine_key_)->public_key()));
  serve({Machine::Link});
  start_session(true);
  run(io_, proof_is_checked(this, true));
  stop_session();
}

TEST_F(DeviceSessionTest, AMachineThatProvesAnotherKeyIsClosedBeforeTheRequest) {
  // A well-formed digest, but derived from the device's own key. The machine proves a different
  // one, so the comparison itself has to fail.
  record_machine_key(pq_key_digest(derive_device_pq_key(device_key_)->public_key()));
  serve({Machine::Link});
  start_session(true);
  run(io_, proof_is_checked(this, false));
  stop_session();
}

asio::awaitable<void> local_side_ends(DeviceSessionTest* t, bool broken) {
  // The session is now in its wait after a refusal. The clock is not advanced in this test, so
  // only the local side can bring about the end.
  co_await t->status_becomes<LinkStatus::Declined>();
  const std::uint64_t version = t->status_->version();
  // The data comes first, with no link to carry it, and must not keep the session from noticing
  // the end behind it.
  const auto typed = broken ? list_of<LocalEvent>(local_data("x"), local_broken("unplugged"))
                            : list_of<LocalEvent>(local_data("x"));
  co_await t->local_sends(typed);
  if (!broken) {
    t->local_.events->close();
  }
  co_await t->until_ended();
  if (broken) {
    EXPECT_EQ(t->status_->get(),
              (LinkStatus{LinkStatus::Waiting{"the local side broke: unplugged"}}));
  } else {
    EXPECT_EQ(t->status_->version(), version) << "a closed local side publishes nothing";
  }
  EXPECT_TRUE(t->local_.stop->load()) << "the session let its local side go";
}

TEST_F(DeviceSessionTest, ALocalSideThatGoesWhileTheSessionWaitsEndsIt) {
  serve({Machine::Decline});
  for (const bool broken : {true, false}) {
    SCOPED_TRACE(broken);
    // Both rounds share one fixture, and without this until_ended would return at once in the
    // second, on the result of the first.
    ended_ = false;
    start_session(true);
    run(io_, local_side_ends(this, broken));
  }
}

asio::awaitable<void> port_stops(DeviceSessionTest* t) {
  co_await t->status_becomes<LinkStatus::Linked>();
  t->local_.events->close();
  co_await t->until_ended();
  // Unlike a close during a retry wait, which publishes nothing, a close during a link leaves this
  // text as the last status.
  EXPECT_EQ(t->status_->get(), (LinkStatus{LinkStatus::Waiting{std::string(PORT_STOPPED_TEXT)}}));
}

TEST_F(DeviceSessionTest, ALocalSideThatClosesDuringALinkEndsTheLinkAndTheSession) {
  serve({Machine::Link});
  start_session(false);
  run(io_, port_stops(this));
}

// `socat - TCP:<address>` as a local program that uses the serial port over TCP: what the test
// writes goes to its standard input, and its standard output is read back.
class SocatClient {
public:
  // Two pipes connect the test to socat: `in` carries what the test writes to its standard input,
  // `out` brings its standard output back. If a pipe cannot be made, running() stays false.
  explicit SocatClient(const std::string& address) {
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child gives up its copies of the test's ends. If it kept the writing end of its own
    // input, it would never see that input end.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string target = "TCP:" + address;
    char* const argv[] = {const_cast<char*>("socat"), const_cast<char*>("-"),
                          const_cast<char*>(target.c_str()), nullptr};
    if (posix_spawnp(&pid_, "socat", &actions, nullptr, argv, environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // Of the four ends, the test keeps these two. With its copy of out[1] closed, a read can see
    // the end of the output once socat has gone.
    to_ = in[1];
    from_ = out[0];
    // output() reads until nothing is left, on the thread that also runs the session. A blocking
    // read would stop the very code that has to deliver the next bytes.
    fcntl(from_, F_SETFL, fcntl(from_, F_GETFL) | O_NONBLOCK);
  }
  // The object owns a process and two descriptors, and a copy would kill and close them a second
  // time.
  SocatClient(const SocatClient&) = delete;
  SocatClient& operator=(const SocatClient&) = delete;
  ~SocatClient() {
    ::close(to_);
    ::close(from_);
    // SIGKILL: a socat that lost its SIGTERM would keep the test from ever ending.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      // Collects the killed child, which would otherwise remain as a zombie while the test program
      // runs.
      waitpid(pid_, nullptr, 0);
    }
  }

  // Tells whether the process was started, not whether it is still alive.
  bool running() const { return pid_ > 0; }
  bool write_text(std::string_view text) const {
    // True only if one write took the whole text. The short lines used here fit into an empty
    // pipe.
    return ::write(to_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // What socat has printed so far.
  const std::string& output() {
    char buffer[256];
    for (;;) {
      const ssize_t got = ::read(from_, buffer, sizeof buffer);
      // Zero is the end of the output and a negative result mostly means that nothing is there
      // yet. Both return what has been gathered over all calls so far.
      if (got <= 0) {
        return output_;
      }
      output_.append(buffer, static_cast<std::size_t>(got));
    }
  }

private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string output_;
};

asio::awaitable<void> socat_uses_the_port(DeviceSessionTest* t, SerialLink* link) {
  // The link has a status of its own. start_session is not called in this test, so t->status_ is
  // empty and linked() cannot be used.
  const std::function<bool()> linked = [link, t] {
    return std::holds_alternative<LinkStatus::Linked>(link->status().get().value) &&
           t->machine_send_.has_value();
  };
  CO_ASSERT_TRUE(co_await eventually(linked));
  SocatClient first(link->local_name());
  CO_ASSERT_TRUE(first.running());
  CO_ASSERT_TRUE(first.write_text("ping\n"));
  CO_ASSERT_TRUE(co_await t->device_sent(1));
  EXPECT_EQ(t->from_device_, only(data_message("ping\n")));
  const auto answer = list_of<SerialMessage>(data_message("pong\n"));
  co_await t->machine_sends(answer);
  const std::function<bool()> answered = [&first] {
    return first.output() == "pong\n";
  };
  EXPECT_TRUE(co_await eventually(answered)) << first.output();

  // A second program takes the port over; the first one's connection ends.
  SocatClient second(link->local_name());
  CO_ASSERT_TRUE(second.write_text("again\n"));
  // Once this line has reached the machine, the second program holds the port, so the reply sent
  // below must go to it and not to the first.
  CO_ASSERT_TRUE(co_await t->device_sent(2));
  EXPECT_EQ(t->from_device_.back(), data_message("again\n"));
  const auto reply = list_of<SerialMessage>(data_message("ok\n"));
  co_await t->machine_sends(reply);
  const std::function<bool()> second_answered = [&second] {
    return second.output() == "ok\n";
  };
  EXPECT_TRUE(co_await eventually(second_answered)) << second.output();
  EXPECT_EQ(first.output(), "pong\n") << "the replaced program hears nothing more";
  // The counters run across both programs: "ping\n" and "again\n" are 5 + 6 bytes, "pong\n" and
  // "ok\n" are 5 + 3.
  EXPECT_EQ(link->counters().bytes_sent, 11u);
  EXPECT_EQ(link->counters().bytes_received, 8u);
}

TEST_F(DeviceSessionTest, ALocalProgramUsesThePortOverTcpAndTheNewestOneWins) {
  serve({Machine::Link});
  base::Result<SerialLink> link = open_device_serial_link(
      {node_, device_key_, machine_key_.id(), "COM7", SETTINGS, LocalTcpSide{}});
  ASSERT_TRUE(link) << link.error().chain_text();
  run(io_, socat_uses_the_port(this, &*link));
  link->stop();
  // The context must run on after stop() until the link reports its end, while the link and the
  // fixture it works with still exist.
  const std::function<bool()> ended = [&link] {
    return link->ended();
  };
  run(io_, eventually(ended));
}

} // namespace
} // namespace quorvel::mesh
