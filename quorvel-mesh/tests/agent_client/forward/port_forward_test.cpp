// Forwarded local ports against a machine on loopback: what reaches the machine's stream, how
// each side's end and reset travels, the limits on local connections, and the forward's waits.

#include "quorvel/mesh/agent_client/forward/forward_bridge.h"
#include "quorvel/mesh/agent_client/forward/port_forward.h"
#include "quorvel/mesh/agent_client/forward_connection.h"

#include "../../machine_fixture.h"

#include "quorvel/transport/operations/as_tuple.h"

#include "quorvel/proto/frame.h"

#include "quorvel/base/testing/hex_bytes.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using transport::testing::run;
using namespace std::chrono_literals;

using StreamServe = std::function<asio::awaitable<void>(transport::BiStream)>;

// Copies byte for byte, so the leading 1 of a stream stays in the text as \x01.
std::string text_of(const base::Bytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

// What the machine saw of the forward's streams.
struct MachineSide {
  // Counted as a stream is accepted, before its behaviour has read anything.
  int streams = 0;
  // One entry for each stream that answer_stream() or banner_stream() has read to its end, so the
  // size tells a test when that has happened.
  std::vector<std::string> received;
  // Filled by answer_stream() alongside `received`; 0 stands for a stream that ended without a
  // reset.
  std::vector<std::uint64_t> reset_codes;
};

// Plays the machine on one connection. The first stream is the forward's question, answered with
// `answer` whatever it asks; each later stream carries one local connection and goes to `each`.
// The parameters are taken by value because the coroutine runs on after its caller has returned.
asio::awaitable<void> open_and_serve(transport::Connection connection, base::Bytes answer,
                                     StreamServe each, std::shared_ptr<MachineSide> side) {
  auto question = co_await connection.accept_bi();
  // gtest's ASSERT macros leave with a plain return, which a coroutine may not contain, hence the
  // CO_ form.
  CO_ASSERT_OK(question);
  auto halves = std::move(*question).split();
  auto asked = co_await proto::read_frame(halves.second, proto::MAX_FRAME_LEN);
  CO_ASSERT_OK(asked);
  auto written = co_await proto::write_frame(halves.first, answer);
  CO_ASSERT_OK(written);
  (void)co_await halves.first.finish();
  for (;;) {
    auto stream = co_await connection.accept_bi();
    // The way out of the loop: accepting fails once the connection has ended.
    if (!stream) {
      co_return;
    }
    ++side->streams;
    // Spawned, not awaited: a stream left open would otherwise keep the next one from being
    // accepted, and no test could have 64 at once.
    transport::testing::spawn(co_await asio::this_coro::executor, each(std::move(*stream)));
  }
}

// Stream behaviours are plain coroutines, not coroutine lambdas: a lambda's captures die with
// the serving task that holds it, while its streams run on.

// Reads the stream to its end, then answers "got:" and what it read, and finishes.
asio::awaitable<void> answer_stream(transport::BiStream stream, std::shared_ptr<MachineSide> side) {
  auto [send, recv] = std::move(stream).split();
  // Returns at a finish as well as at a reset; which of the two it was shows only in reset_code()
  // below.
  const std::string got = text_of(co_await testing::read_to_end(recv));
  // Both entries are made before the answer is sent, so a test that has read the answer finds them
  // there.
  side->received.push_back(got);
  side->reset_codes.push_back(recv.reset_code().value_or(0));
  // Kept in the coroutine's frame, since asio::buffer() only refers to the text while the write is
  // suspended.
  const std::string answer = "got:" + got;
  (void)co_await asio::async_write(send, asio::buffer(answer), transport::AS_TUPLE);
  (void)co_await send.finish();
}

// The lambda only makes the call; the coroutine keeps its own copies of the stream and of `side`.
StreamServe answer_what_came(std::shared_ptr<MachineSide> side) {
  return [side](transport::BiStream stream) {
    return answer_stream(std::move(stream), side);
  };
}

// Sends "banner" and finishes first, then reads what comes to its end.
asio::awaitable<void> banner_stream(transport::BiStream stream, std::shared_ptr<MachineSide> side) {
  auto [send, recv] = std::move(stream).split();
  const std::string banner = "banner";
  (void)co_await asio::async_write(send, asio::buffer(banner), transport::AS_TUPLE);
  (void)co_await send.finish();
  // An entry here shows that the program's direction stayed open after the machine had finished
  // its own.
  side->received.push_back(text_of(co_await testing::read_to_end(recv)));
}

StreamServe speak_first(std::shared_ptr<MachineSide> side) {
  return [side](transport::BiStream stream) {
    return banner_stream(std::move(stream), side);
  };
}

// Reads the first byte, then resets its side with `code` and stops the app's.
asio::awaitable<void> reset_stream(transport::BiStream stream, std::uint64_t code) {
  auto [send, recv] = std::move(stream).split();
  // One byte is enough to know that the stream has begun, as the forward puts a byte of its own in
  // front of the program's.
  std::array<std::uint8_t, 1> first{};
  (void)co_await asio::async_read(recv, asio::buffer(first), transport::AS_TUPLE);
  // Both directions end with the same code, so the forward meets it whichever one it is using.
  send.reset(code);
  recv.stop(code);
}

asio::awaitable<tcp::socket> connect_local(tcp::endpoint to) {
  tcp::socket socket(co_await asio::this_coro::executor);
  // The tuple form hands the error back instead of throwing it, so a failed connect shows as a
  // failed check here.
  auto [code] = co_await socket.async_connect(to, transport::AS_TUPLE);
  EXPECT_FALSE(code) << code.message();
  co_return socket;
}

struct LocalEnd {
  // eof after an orderly end, connection_reset after a reset; the tests tell the two apart by it.
  error_code code;
  std::string bytes;
};

// Reads until the connection ends in whatever way, and gives all that came together with the
// reason. It does not return while the other side keeps its direction open.
asio::awaitable<LocalEnd> read_local_to_end(tcp::socket& socket) {
  LocalEnd end;
  std::array<char, 4096> chunk{};
  for (;;) {
    auto [code, count] = co_await socket.async_read_some(asio::buffer(chunk), transport::AS_TUPLE);
    // Added before the code is looked at, so nothing that was read can be dropped; on a bare error
    // the count is 0.
    end.bytes.append(chunk.data(), count);
    if (code) {
      end.code = code;
      co_return end;
    }
  }
}

// `bytes` is taken by value so that the coroutine owns the text until the write is done.
asio::awaitable<void> write_local(tcp::socket& socket, std::string bytes) {
  auto [code, written] =
      co_await asio::async_write(socket, asio::buffer(bytes), transport::AS_TUPLE);
  (void)written;
  EXPECT_FALSE(code) << code.message();
}

// Waits (in real time, the forward's work being on the same loop) until `done` holds.
asio::awaitable<void> until(std::function<bool()> done) {
  // Sleeping between looks gives the loop back to the forward and the machine, which could not
  // move during a busy loop.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // At most 20000 waits of 1 ms, so at least 20 s, before a condition that never comes fails the
  // check below. The test then goes on instead of hanging.
  for (int turns = 0; !done() && turns < 20000; ++turns) {
    timer.expires_after(1ms);
    (void)co_await timer.async_wait(transport::AS_TUPLE);
  }
  EXPECT_TRUE(done());
}

// A little real time for what the forward does next, so that a test can see it did nothing.
asio::awaitable<void> let_the_forward_run() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
  (void)co_await timer.async_wait(transport::AS_TUPLE);
}

// A test sets up its machine before it calls start(), so that the machine is there for the
// forward's first attempt.
class PortForwardTest : public testing::MachineFixture {
protected:
  // The returned side counts the streams. What `each` records goes to the side it was built with,
  // which is a different one.
  std::shared_ptr<MachineSide> serve(StreamServe each,
                                     base::Bytes answer = base::testing::hex_bytes("00")) {
    auto side = std::make_shared<MachineSide>();
    start_machine({std::string(proto::PORT_PROTOCOL)},
                  [side, each, answer](transport::Connection connection) {
                    return open_and_serve(std::move(connection), answer, each, side);
                  });
    return side;
  }
  // Makes the side first and gives it to both the accept loop and the stream behaviour, so that
  // the stream count and the received texts land in the same place.
  std::shared_ptr<MachineSide> serve_answers() {
    auto side = std::make_shared<MachineSide>();
    start_machine({std::string(proto::PORT_PROTOCOL)}, [side](transport::Connection connection) {
      return open_and_serve(std::move(connection), base::testing::hex_bytes("00"),
                            answer_what_came(side), side);
    });
    return side;
  }

  // Local port 0 asks for a free one, so the tests do not depend on a fixed port; 8080 is the port
  // on the machine. The forward's connection closes when the returned object goes, so the caller
  // has to keep it.
  PortForward start(std::optional<std::uint16_t> local = std::uint16_t{0}) {
    PortForwardRequest request{machine_key_.id(), std::nullopt, 8080, local};
    auto started = run(io_, start_port_forward(node_, device_key_, request));
    EXPECT_TRUE(started && *started) << (started && !*started ? started->error().chain_text() : "");
    return std::move(**started);
  }

  // Compares the text as well as the kind, so a Broken with other words does not pass.
  bool status_is(const PortForward& forward, ForwardStatus status) {
    return forward.state().get().status == status;
  }
};

TEST_F(PortForwardTest, HalfClosePassesBothWaysAndTheStreamStartsWithOne) {
  auto side = serve_answers();
  std::optional<PortForward> forward = start();
  const tcp::endpoint local = forward->local_address();
  // The closure is a temporary that lives until run() returns, so the coroutine may use the
  // captured references throughout.
  run(io_, [&]() -> asio::awaitable<void> {
    // The program sends its request and closes its sending side; the whole answer comes back.
    tcp::socket program = co_await connect_local(local);
    co_await write_local(program, "hello");
    // Without this half-close answer_stream() would go on reading and never answer.
    program.shutdown(tcp::socket::shutdown_send);
    LocalEnd end = co_await read_local_to_end(program);
    EXPECT_EQ(end.code, asio::error::eof);
    // The byte 1 was put there by the forward, since the program wrote only "hello".
    EXPECT_EQ(end.bytes, "got:\x01hello");
    // The program can see its end before the forward has counted the connection out, so this is
    // waited for and not just checked.
    co_await until([&] { return forward->state().get().open == 0; });
  }());
  ASSERT_EQ(side->received.size(), 1u);
  EXPECT_EQ(side->received[0], std::string("\x01") + "hello");
  EXPECT_FALSE(forward->state().get().refused);
  // Destroying the forward is what closes its connection; code 0 and "done" tell the machine that
  // this was not a failure.
  forward.reset();
  auto closed = run(io_, machine_side_closed());
  ASSERT_TRUE(closed && *closed);
  EXPECT_EQ((*closed)->code, 0u);
  EXPECT_EQ((*closed)->reason, "done");
}

TEST_F(PortForwardTest, TheMachineEndingFirstHalfClosesTheProgram) {
  // This side gets the received texts; the one that serve() returns only counts streams and is not
  // needed here.
  auto side = std::make_shared<MachineSide>();
  serve(speak_first(side));
  std::optional<PortForward> forward = start();
  const tcp::endpoint local = forward->local_address();
  run(io_, [&]() -> asio::awaitable<void> {
    tcp::socket program = co_await connect_local(local);
    LocalEnd end = co_await read_local_to_end(program);
    // The machine's finish arrives as an orderly end of one direction; the other stays open for
    // the write below.
    EXPECT_EQ(end.code, asio::error::eof);
    EXPECT_EQ(end.bytes, "banner");
    // The program still sends after the machine's end.
    co_await write_local(program, "late");
    program.shutdown(tcp::socket::shutdown_send);
    // The socket lives in this coroutine, so the test stays here until the machine has read the
    // late bytes.
    co_await until([&] { return side->received.size() == 1; });
    co_await until([&] { return forward->state().get().open == 0; });
  }());
  ASSERT_EQ(side->received.size(), 1u);
  EXPECT_EQ(side->received[0], std::string("\x01") + "late");
}

struct ResetCase {
  const char* name;
  // What the machine resets the second connection with.
  std::uint64_t code;
  // The flag expected after the second connection.
  bool refused;
};

class PortForwardResetTest : public PortForwardTest,
                             public ::testing::WithParamInterface<ResetCase> {};

TEST_P(PortForwardResetTest, AMachineResetResetsTheProgramAndOnlyCodeOneIsARefusal) {
  const ResetCase& c = GetParam();
  // The first connection of each case is refused, so that every case shows the flag move.
  auto codes = std::make_shared<std::vector<std::uint64_t>>(
      std::vector<std::uint64_t>{MACHINE_PORT_REFUSED_CODE, c.code});
  serve([codes](transport::BiStream stream) {
    // Each stream takes the next code. The rounds run one after the other, so the first gets the
    // refusal and the second the case's own code.
    const std::uint64_t code = codes->front();
    codes->erase(codes->begin());
    return reset_stream(std::move(stream), code);
  });
  std::optional<PortForward> forward = start();
  const tcp::endpoint local = forward->local_address();
  run(io_, [&]() -> asio::awaitable<void> {
    for (int round = 0; round < 2; ++round) {
      tcp::socket program = co_await connect_local(local);
      co_await write_local(program, "x");
      LocalEnd end = co_await read_local_to_end(program);
      EXPECT_EQ(end.code, asio::error::connection_reset) << end.code.message();
      co_await until([&] { return forward->state().get().open == 0; });
      // Round 0 always ends refused. In round 1 the flag stays for code 1 and is cleared by 7 and
      // by 2^33, so it tells of the latest connection and not of an earlier one.
      EXPECT_EQ(forward->state().get().refused, round == 0 || c.refused) << round;
    }
  }());
}

// The last code does not fit in 32 bits: the program must still be reset, and the code must not be
// taken for a refusal.
INSTANTIATE_TEST_SUITE_P(
    Codes, PortForwardResetTest,
    ::testing::Values(ResetCase{"port_refused", 1, true}, ResetCase{"other_code", 7, false},
                      ResetCase{"code_above_32_bits", std::uint64_t{1} << 33, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortForwardTest, AProgramsResetReachesTheMachineAsCodeTwo) {
  auto side = serve_answers();
  std::optional<PortForward> forward = start();
  const tcp::endpoint local = forward->local_address();
  run(io_, [&]() -> asio::awaitable<void> {
    tcp::socket program = co_await connect_local(local);
    co_await write_local(program, "x");
    // The stream has to exist before the reset, or the machine might never see this connection.
    co_await until([&] { return side->streams == 1; });
    // Unlike a shutdown this aborts the connection, so answer_stream() ends its read with a reset
    // code instead of a finish.
    reset_local_connection(program);
    co_await until([&] { return side->reset_codes.size() == 1; });
    co_await until([&] { return forward->state().get().open == 0; });
  }());
  ASSERT_EQ(side->reset_codes.size(), 1u);
  EXPECT_EQ(side->reset_codes[0], BRIDGE_FAILURE_CODE);
  // The program's own reset says nothing about the machine's port, so it does not set the flag.
  EXPECT_FALSE(forward->state().get().refused);
}

TEST_F(PortForwardTest, ALostMachineResetsEveryBridgedProgram) {
  auto side = serve_answers();
  std::optional<PortForward> forward = start();
  const tcp::endpoint local = forward->local_address();
  run(io_, [&]() -> asio::awaitable<void> {
    tcp::socket first = co_await connect_local(local);
    tcp::socket second = co_await connect_local(local);
    co_await write_local(first, "partial");
    // Both have to be carried before the machine goes, so that the test is about bridged
    // connections and not about queued ones.
    co_await until([&] { return side->streams == 2 && forward->state().get().open == 2; });
    served_.back().close(7, "bye");
    // One has sent something and the other nothing. Both must get a reset, since an orderly end
    // would look like a complete answer.
    for (tcp::socket* program : {&first, &second}) {
      LocalEnd end = co_await read_local_to_end(*program);
      EXPECT_EQ(end.code, asio::error::connection_reset) << end.code.message();
    }
    co_await until([&] { return forward->state().get().open == 0; });
    // A copy, since the pointer that get_if gives below leads into it and must stay valid.
    const ForwardState state = forward->state().get();
    const auto* broken = std::get_if<ForwardStatus::Broken>(&state.status.value);
    CO_ASSERT_TRUE(broken != nullptr);
    EXPECT_TRUE(broken->text.starts_with("lost the machine: ")) << broken->text;
  }());
}

TEST_F(PortForwardTest, SixtyFourCarryAtOnceAndTheTwoHundredFiftySeventhIsReset) {
  auto side = serve_answers();
  std::optional<PortForward> forward = start();
  const tcp::endpoint local = forward->local_address();
  run(io_, [&]() -> asio::awaitable<void> {
    std::vector<tcp::socket> programs;
    for (int i = 0; i < 65; ++i) {
      programs.push_back(co_await connect_local(local));
    }
    // Two limits show here: all 65 are admitted and count as open, but only 64 have a stream while
    // the last one waits.
    co_await until([&] { return forward->state().get().open == 65 && side->streams == 64; });
    // One ends; the one that waited gets its turn.
    programs.front().shutdown(tcp::socket::shutdown_send);
    LocalEnd first = co_await read_local_to_end(programs.front());
    EXPECT_EQ(first.bytes, "got:\x01");
    co_await until([&] { return side->streams == 65; });
    // 65 less the one that ended; the one that waited was counted already.
    EXPECT_EQ(forward->state().get().open, 64u);

    // Makes 257 sockets, but the first has ended, so 256 are open, which is the most that is
    // admitted.
    while (programs.size() < 257) {
      programs.push_back(co_await connect_local(local));
    }
    co_await until([&] { return forward->state().get().open == 256; });
    tcp::socket extra = co_await connect_local(local);
    LocalEnd end = co_await read_local_to_end(extra);
    EXPECT_EQ(end.code, asio::error::connection_reset) << end.code.message();
    // Turning the extra one away leaves the count where it was.
    EXPECT_EQ(forward->state().get().open, 256u);
    // Resets end them at once, with no answers to read from the machine first.
    for (tcp::socket& program : programs) {
      reset_local_connection(program);
    }
    co_await until([&] { return forward->state().get().open == 0; });
  }());
}

// A machine that never completes a handshake: the forward stays connecting until its attempt
// gives up.
TEST_F(PortForwardTest, WhileConnectingTheQueueHoldsTwoHundredFiftySixAndAFailureResetsThem) {
  start_machine({}, nullptr);
  std::optional<PortForward> forward = start();
  const tcp::endpoint local = forward->local_address();
  run(io_, [&]() -> asio::awaitable<void> {
    std::vector<tcp::socket> programs;
    for (int i = 0; i < 256; ++i) {
      programs.push_back(co_await connect_local(local));
    }
    tcp::socket extra = co_await connect_local(local);
    LocalEnd end = co_await read_local_to_end(extra);
    EXPECT_EQ(end.code, asio::error::connection_reset) << end.code.message();
    // The extra connection was reset because the queue is full; the attempt itself has not failed
    // yet.
    EXPECT_TRUE(status_is(*forward, {ForwardStatus::Connecting{}}));

    // The attempt's time limit runs on the manual clock, so it passes here without a real wait.
    clock_.advance(FORWARD_TIME_LIMIT);
    // The oldest and the newest stand for the whole queue.
    for (tcp::socket* program : {&programs.front(), &programs.back()}) {
      LocalEnd queued = co_await read_local_to_end(*program);
      EXPECT_EQ(queued.code, asio::error::connection_reset) << queued.code.message();
    }
    EXPECT_TRUE(
        status_is(*forward, {ForwardStatus::Broken{std::string(MACHINE_DOES_NOT_ANSWER_TEXT)}}));
  }());
}

TEST_F(PortForwardTest, AfterARefusalLocalConnectionsAreResetWithoutANewAttempt) {
  // "not for you" as the machine's refusal.
  serve(answer_what_came(std::make_shared<MachineSide>()),
        base::testing::hex_bytes("01 0b6e6f7420666f7220796f75"));
  std::optional<PortForward> forward = start();
  const tcp::endpoint local = forward->local_address();
  run(io_, [&]() -> asio::awaitable<void> {
    co_await until([&] { return status_is(*forward, {ForwardStatus::Forbidden{"not for you"}}); });
    // Taken once the refusal is in. After a Broken a local connection starts an attempt at once;
    // after this refusal the number must stay as it is.
    const std::size_t attempts = served_.size();
    tcp::socket program = co_await connect_local(local);
    LocalEnd end = co_await read_local_to_end(program);
    EXPECT_EQ(end.code, asio::error::connection_reset) << end.code.message();
    EXPECT_EQ(served_.size(), attempts);
  }());
}

// Refuses the first two connections with a 403 close while they are set up, and serves the
// later ones until they close.
asio::awaitable<void> refuse_twice_then_serve(transport::Connection connection,
                                              std::shared_ptr<int> connections) {
  // Counted across connections, as each has a coroutine of its own. The number is kept in a local
  // because the counter may move on while this coroutine waits.
  const int number = ++*connections;
  auto question = co_await connection.accept_bi();
  CO_ASSERT_OK(question);
  auto halves = std::move(*question).split();
  auto asked = co_await proto::read_frame(halves.second, proto::MAX_FRAME_LEN);
  CO_ASSERT_OK(asked);
  // Closed after the question is read and in place of the answer, so the forward meets the refusal
  // while it sets up the connection.
  if (number <= 2) {
    connection.close(proto::CLOSE_UNAUTHORIZED.code, proto::CLOSE_UNAUTHORIZED.reason);
    co_return;
  }
  auto written = co_await proto::write_frame(halves.first, base::testing::hex_bytes("00"));
  CO_ASSERT_OK(written);
  (void)co_await halves.first.finish();
  (void)co_await connection.closed();
}

TEST_F(PortForwardTest, ARefusalNamesTheMachinesPortAndASuccessStartsTheWaitsAgain) {
  auto connections = std::make_shared<int>(0);
  start_machine({std::string(proto::PORT_PROTOCOL)},
                [connections](transport::Connection connection) {
                  return refuse_twice_then_serve(std::move(connection), connections);
                });
  std::optional<PortForward> forward = start();
  // If the two ports were equal, a text that named the local port would pass as well.
  ASSERT_NE(forward->local_address().port(), 8080);
  const ForwardStatus refused{ForwardStatus::Forbidden{
      "you may not use port 8080 of this machine; an admin can allow it with a rule"}};
  run(io_, [&]() -> asio::awaitable<void> {
    // The count goes up before the forward has heard the refusal, so the status is waited for too;
    // only then may the clock be moved past the wait.
    co_await until([&] { return *connections == 1 && status_is(*forward, refused); });
    clock_.advance(500ms);
    co_await until([&] { return *connections == 2 && status_is(*forward, refused); });
    // The second failure in a row waits twice as long as the first.
    clock_.advance(1s);
    // The machine drops the third connection only once the forward has its answer: a close
    // drops what is not sent yet, so one right behind the answer can leave without it, and the
    // attempt would then fail instead of ending a connection that was open.
    co_await until(
        [&] { return *connections == 3 && status_is(*forward, {ForwardStatus::Connected{}}); });
    served_.back().close(7, "bye");
    co_await until([&] {
      const ForwardState state = forward->state().get();
      const auto* broken = std::get_if<ForwardStatus::Broken>(&state.status.value);
      return *connections == 3 && broken != nullptr &&
             broken->text.starts_with("lost the machine: ");
    });
    // After the connection that was open, the first wait again.
    clock_.advance(499ms);
    co_await let_the_forward_run();
    // The wait is back at 500 ms instead of the 2 s that a third failure in a row would bring, so
    // nothing may come at 499 ms and the fourth connection must come at 500.
    EXPECT_EQ(*connections, 3);
    clock_.advance(1ms);
    co_await until([&] { return *connections == 4; });
    co_await until([&] { return status_is(*forward, {ForwardStatus::Connected{}}); });
  }());
}

// The forward's attempts through a stand-in for the machine, so that only the forward's own
// waits decide when they come.
class ForwardWaitsTest : public ::testing::Test {
protected:
  void SetUp() override {
    PortForwardRequest request{crypto::EndpointId{}, std::nullopt, 8080, std::uint16_t{0}};
    // The arguments are not used: every attempt is counted and fails at once.
    ForwardConnector connect = [this](const std::optional<std::string>&, std::uint16_t) {
      return fail_attempt(&attempts_);
    };
    auto started = run(io_, start_port_forward(io_.get_executor(), clock_, request, connect));
    ASSERT_TRUE(started && *started);
    forward_.emplace(std::move(**started));
    // Lets the first attempt run and fail, so a test begins in the first wait.
    settle();
  }
  void TearDown() override {
    // The forward goes first, since its pending work would keep the loop from draining.
    forward_.reset();
    EXPECT_TRUE(transport::testing::drain(io_));
  }

  // Static and given a pointer, so the coroutine does not depend on the connector's lambda staying
  // alive.
  static asio::awaitable<base::Result<transport::Connection>> fail_attempt(int* attempts) {
    ++*attempts;
    // The text comes out again in the forward's status, as Broken with "down".
    co_return ForwardError{ForwardError::Kind::Unreachable, "down"}.to_error();
  }

  // Runs what is ready without waiting in real time. The rounds are repeated for work that becomes
  // ready only after an earlier poll, and restart() is needed because a loop that ran dry stays
  // stopped.
  void settle() {
    for (int i = 0; i < 20; ++i) {
      io_.restart();
      io_.poll();
    }
  }

  asio::io_context io_;
  base::ManualClock clock_;
  int attempts_ = 0;
  std::optional<PortForward> forward_;
};

TEST_F(ForwardWaitsTest, FailuresInARowWaitLongerAndARetryOrALocalConnectionEndsTheWait) {
  EXPECT_EQ(attempts_, 1);
  EXPECT_EQ(forward_->state().get().status, ForwardStatus{ForwardStatus::Broken{"down"}});
  // The entries are the waits after one failure, two failures and so on: 500 ms doubled up to 8 s,
  // then a minute from the tenth.
  const std::vector<base::Clock::duration> waits = {500ms, 1s, 2s, 4s,  8s, 8s,
                                                    8s,    8s, 8s, 60s, 60s};
  for (const base::Clock::duration wait : waits) {
    const int before = attempts_;
    // Stopping 1 ms short shows that the wait is not shorter, and the next millisecond that it is
    // not longer.
    clock_.advance(wait - 1ms);
    settle();
    EXPECT_EQ(attempts_, before) << "early by 1 ms after " << before << " attempts";
    clock_.advance(1ms);
    settle();
    EXPECT_EQ(attempts_, before + 1) << "after " << before << " attempts";
  }

  // The twelve attempts so far are the first and one after each of the eleven waits. The next wait
  // is running and the clock is not moved, so the thirteenth comes from retry() alone.
  forward_->retry();
  settle();
  EXPECT_EQ(attempts_, 13);

  // A program that connects while the forward waits after a failure starts an attempt at once.
  tcp::socket program(io_);
  // A blocking connect works although nothing runs the loop meanwhile: the system completes it for
  // a listening socket before the forward accepts it.
  program.connect(forward_->local_address());
  settle();
  EXPECT_EQ(attempts_, 14);
}

struct StartCase {
  const char* name;
  // Whether a program holds the port that the request names.
  bool taken;
  // The request's local port: none, the named port, or 0.
  enum class Local { Absent, Named, Any } local;
  // The start's failure, or none; "{}" is the port.
  std::optional<std::string> failure;
  // Whether the forward listens on the named port.
  bool on_named_port;
};

class PortForwardStartTest : public PortForwardTest,
                             public ::testing::WithParamInterface<StartCase> {};

TEST_P(PortForwardStartTest, TheLocalPortIsTheOneAskedForOrAFreeOne) {
  const StartCase& c = GetParam();
  // Port 0 makes the system pick a free port, which the case then keeps taken or gives back.
  tcp::acceptor holder(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Read before close(), as a closed acceptor has no endpoint to give.
  const std::uint16_t named = holder.local_endpoint().port();
  if (!c.taken) {
    holder.close();
  }
  const std::optional<std::uint16_t> local = c.local == StartCase::Local::Absent ? std::nullopt
                                             : c.local == StartCase::Local::Named
                                                 ? std::optional<std::uint16_t>(named)
                                                 : std::optional<std::uint16_t>(0);
  // `named` is the machine's port as well. With no local port given the forward tries that same
  // number, which is how free_port_kept ends up on it.
  PortForwardRequest request{machine_key_.id(), std::nullopt, named, local};
  start_machine({}, nullptr);
  auto started = run(io_, start_port_forward(node_, device_key_, request));
  ASSERT_TRUE(started);
  if (c.failure) {
    ASSERT_FALSE(*started);
    // The pattern comes from the case at run time, so fmt::runtime is needed to pass it without a
    // compile-time check.
    EXPECT_EQ(started->error().chain_text(), fmt::format(fmt::runtime(*c.failure), named));
    return;
  }
  ASSERT_TRUE(*started) << started->error().chain_text();
  const tcp::endpoint bound = (*started)->local_address();
  EXPECT_EQ(bound.address(), asio::ip::address_v4::loopback());
  EXPECT_NE(bound.port(), 0);
  // Holds both ways: a free port must be kept, and a fallback must not claim the taken one.
  EXPECT_EQ(bound.port() == named, c.on_named_port);
  EXPECT_TRUE((*started)->listens_on_ipv6());
}

// A taken port fails the start only when the request names it as the local port. When it is merely
// the machine's number, the forward moves to a free one.
INSTANTIATE_TEST_SUITE_P(
    Ports, PortForwardStartTest,
    ::testing::Values(
        StartCase{"free_port_kept", false, StartCase::Local::Absent, std::nullopt, true},
        StartCase{"taken_port_falls_back", true, StartCase::Local::Absent, std::nullopt, false},
        StartCase{"named_free", false, StartCase::Local::Named, std::nullopt, true},
        StartCase{"named_taken", true, StartCase::Local::Named,
                  "port {} on this computer is used by another program", false},
        StartCase{"any", true, StartCase::Local::Any, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace quorvel::mesh
