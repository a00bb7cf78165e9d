/*
 * Runs a client and a server endpoint on a fake network under a manual clock and checks what
 * pending waits report when a wait is cancelled, a connection closes or an endpoint closes. A test
 * connects a pair, parks a wait through start(), causes the event, calls settle() and reads the
 * slot that start() returned. Endpoints, network and clock belong to the fixture, so a loss filter
 * or an unwritable socket stays in force until the test undoes it. Results are layered: the slot
 * is empty while the wait is pending, and what it holds can itself be a failure.
 */
#include "fake_endpoints.h"

#include "quorvel/transport/endpoint/endpoint.h"

#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

// How connections and endpoints end, and what the waits on them report.
namespace quorvel::transport {
namespace {
namespace asio = boost::asio;
using checks::CLIENT_AT;
using checks::FAKE_PROTOCOL;
using checks::SERVER_AT;
using checks::settle;

class Closing : public checks::FakeEndpoints {
protected:
  void SetUp() override {
    clock_ = &manual_clock_;
    server_ = bind_server(SERVER_AT);
    client_ = bind(CLIENT_AT, {});
  }

  // A connected pair; the network delivers at once, so no time needs to pass.
  testing::ConnectedPair connect() {
    auto pair = testing::run_in_clock_time(
        io_, manual_clock_, testing::connect_pair(*client_, *server_, std::string(FAKE_PROTOCOL)));
    EXPECT_TRUE(pair && *pair);
    return **pair;
  }

  // The server's packets, and with them its acknowledgements, are lost until the filter goes.
  void lose_server_packets() {
    // True means the packet is dropped. Only the sender is matched, so the client's data still
    // reaches the server and just the replies go missing.
    network_->set_loss_filter([](const sys::SocketAddress& from, const sys::SocketAddress&,
                                 base::ByteView) { return from == SERVER_AT; });
  }

  // Writes `text` whole on `send`.
  bool write_text(transport::SendStream send, std::string text) {
    auto written = testing::run_in_clock_time(
        io_, manual_clock_,
        [](transport::SendStream send, std::string text) -> asio::awaitable<bool> {
          // The buffer only points at `text`, which lives in this coroutine's frame until the
          // write ends. as_tuple returns a failure as a value instead of throwing it.
          auto [failed, n] = co_await asio::async_write(send, asio::buffer(text),
                                                        asio::as_tuple(asio::use_awaitable));
          co_return !failed && n == text.size();
        }(std::move(send), std::move(text)));
    // True means the stream took all the bytes, not that the peer acknowledged them: it holds even
    // while the server's packets are lost.
    return written && *written;
  }

  // Starts `task` with a cancellation slot of `signal`; its result lands in the returned
  // place once it ends.
  template <class T>
  std::shared_ptr<std::optional<T>> start(asio::awaitable<T> task,
                                          asio::cancellation_signal& signal) {
    // Shared with the completion handler, which may run long after start() has returned.
    auto result = std::make_shared<std::optional<T>>();
    asio::co_spawn(io_, testing::detail::optional_of(std::move(task)),
                   asio::bind_cancellation_slot(
                       signal.slot(), [result](std::exception_ptr error, std::optional<T> value) {
                         // Cancellations and closes must arrive as values; an exception out of the
                         // task fails the test.
                         EXPECT_FALSE(error);
                         *result = std::move(value);
                       }));
    // Runs the task up to its wait. Without this, a later check that the slot is empty would pass
    // merely because the task had not begun.
    settle(io_);
    return result;
  }
};

TEST_F(Closing, ACancelledCloseWaitReportsTheCancellationAndTheConnectionStaysOpen) {
  testing::ConnectedPair pair = connect();
  asio::cancellation_signal cancel;
  auto cancelled = start(pair.server.closed(), cancel);
  EXPECT_FALSE(cancelled->has_value());
  // A coroutine started by co_spawn reacts by default to terminal cancellation only.
  cancel.emit(asio::cancellation_type::terminal);
  settle(io_);
  ASSERT_TRUE(cancelled->has_value());
  // Two dereferences, the pointer and then the slot, reach the result; a third, as further below,
  // takes the CloseReason out of a successful one.
  ASSERT_FALSE(**cancelled);
  EXPECT_EQ((*cancelled)->error().kind(), base::ErrorKind::Cancelled);
  EXPECT_FALSE(pair.server.close_reason());

  // A wait that is not cancelled gets the real reason.
  asio::cancellation_signal unused;
  auto waited = start(pair.server.closed(), unused);
  pair.client.close(429, "slow down");
  settle(io_);
  ASSERT_TRUE(waited->has_value());
  ASSERT_TRUE(**waited);
  EXPECT_EQ(***waited, (CloseReason{CloseReason::Kind::ByPeer, 429, "slow down"}));
}

// A side that closes once its last answer is acknowledged must not close before: the wait
// lasts until the peer's acknowledgement arrives, and a close ends it as never acknowledged.
TEST_F(Closing, AnAcknowledgedWaitLastsUntilThePeerAcknowledgedOrTheConnectionClosed) {
  testing::ConnectedPair pair = connect();
  auto stream = testing::run_in_clock_time(io_, manual_clock_, pair.client.open_bi());
  ASSERT_TRUE(stream && *stream);
  transport::SendStream send = (*stream)->send();
  // Set before the write, because on a network that delivers at once the acknowledgement could be
  // back before the wait starts.
  lose_server_packets();
  ASSERT_TRUE(write_text(send, "the one answer"));
  asio::cancellation_signal unused;
  auto acknowledged = start(send.acknowledged(), unused);
  EXPECT_FALSE(acknowledged->has_value());

  network_->set_loss_filter(nullptr);
  // The lost acknowledgement needs QUIC's timers to bring about another, so the clock has to move:
  // at most 100 steps of 100 ms, 10 s in all, stopping once the wait ends.
  for (int i = 0; i < 100 && !acknowledged->has_value(); ++i) {
    manual_clock_.advance(std::chrono::milliseconds(100));
    settle(io_);
  }
  ASSERT_TRUE(acknowledged->has_value());
  EXPECT_TRUE(**acknowledged);

  // Bytes that are never acknowledged: the close ends the wait with false.
  lose_server_packets();
  ASSERT_TRUE(write_text(send, "and more"));
  // The signal can serve again because the first wait has ended.
  auto never = start(send.acknowledged(), unused);
  EXPECT_FALSE(never->has_value());
  pair.client.close(0, "done");
  settle(io_);
  ASSERT_TRUE(never->has_value());
  EXPECT_FALSE(**never);
  network_->set_loss_filter(nullptr);
}

TEST_F(Closing, AWeakHandleLeavesTheCloseToTheLastHandleAndSeesIt) {
  // Optional, so that reset() can drop the pair's handles at a chosen moment.
  auto pair = std::make_optional(connect());
  const WeakConnection weak(pair->client);
  // Keeps the server side alive past the reset, so the client's handle is the one whose loss
  // closes the connection.
  Connection server = pair->server;
  asio::cancellation_signal signal;
  // The pending wait must not hold the connection open itself, or the reset below would never end
  // it.
  auto closed = start(weak.closed(), signal);
  EXPECT_TRUE(weak.lock());
  EXPECT_FALSE(*closed);

  pair.reset();
  settle(io_);
  EXPECT_FALSE(weak.lock());
  ASSERT_TRUE(*closed);
  ASSERT_TRUE(**closed) << (*closed)->error().chain_text();
  EXPECT_EQ((**closed)->kind, CloseReason::Kind::Local);
  EXPECT_EQ(weak.close_reason(), ***closed);
}

TEST_F(Closing, WaitsOnTheEndpointTellACancellationFromItsClose) {
  // One signal for each wait: a cancellation slot holds a single handler, so waits pending
  // together cannot share one.
  asio::cancellation_signal cancel_accept;
  asio::cancellation_signal cancel_closed;
  asio::cancellation_signal unused_accept;
  asio::cancellation_signal unused_closed;
  auto cancelled_accept = start(server_->accept(), cancel_accept);
  auto cancelled_closed = start(server_->closed(), cancel_closed);
  cancel_accept.emit(asio::cancellation_type::terminal);
  cancel_closed.emit(asio::cancellation_type::terminal);
  // The cancelled waits end here, before the endpoint closes, so the close cannot be what ended
  // them.
  settle(io_);
  auto accept = start(server_->accept(), unused_accept);
  auto closed = start(server_->closed(), unused_closed);
  testing::run_in_clock_time(io_, manual_clock_, server_->close());
  settle(io_);

  ASSERT_TRUE(cancelled_accept->has_value() && cancelled_closed->has_value());
  ASSERT_TRUE(accept->has_value() && closed->has_value());
  ASSERT_FALSE(**cancelled_accept);
  EXPECT_EQ((*cancelled_accept)->error().message(), "accepting was cancelled");
  ASSERT_FALSE(**cancelled_closed);
  EXPECT_EQ((*cancelled_closed)->error().kind(), base::ErrorKind::Cancelled);
  ASSERT_FALSE(**accept);
  EXPECT_EQ((*accept)->error().kind(), base::ErrorKind::Cancelled);
  // The kind is Cancelled although nobody emitted this wait's signal, so the message is what tells
  // a closed endpoint from a cancelled accept.
  EXPECT_EQ((*accept)->error().message(), "the endpoint is closed");
  EXPECT_TRUE(**closed);
}

asio::awaitable<void> close_then_close_endpoint(Endpoint endpoint, Connection connection,
                                                std::uint64_t code, std::string reason) {
  // Nothing is awaited between the two calls, so the endpoint starts closing right after the code
  // is given.
  connection.close(code, reason);
  co_await endpoint.close();
}

// The same from a task on the endpoint's strand, which a stream's executor is.
asio::awaitable<void> close_on_strand(Endpoint endpoint, Connection connection, std::uint64_t code,
                                      std::string reason) {
  // Opened only for its executor; nothing is written on it.
  auto stream = co_await connection.open_uni();
  CO_ASSERT_OK(stream);
  co_await asio::co_spawn(stream->get_executor(),
                          close_then_close_endpoint(endpoint, connection, code, reason),
                          asio::use_awaitable);
}

TEST_F(Closing, ACodeGivenJustBeforeTheEndpointClosesReachesThePeer) {
  struct Case {
    const char* name;
    bool client_closes;
    std::uint64_t code;
    std::string reason;
    bool on_strand;
  };
  const Case cases[] = {
      {"client, 403", true, 403, "unauthorized", false},
      {"server, 429", false, 429, "too many requests", false},
      {"client on the strand, 4033", true, 4033, "revoked", true},
      {"server on the strand, 403", false, 403, "unauthorized", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round closes one endpoint and the next rebinds just that one: round 1 closes the
    // client, so round 2 keeps the server and binds a new client.
    if (!server_ || server_->is_closed()) {
      server_ = bind_server(SERVER_AT);
    }
    if (!client_ || client_->is_closed()) {
      client_ = bind(CLIENT_AT, {});
    }
    testing::ConnectedPair pair = connect();
    Endpoint closing = c.client_closes ? *client_ : *server_;
    Connection closer = c.client_closes ? pair.client : pair.server;
    Connection peer = c.client_closes ? pair.server : pair.client;
    asio::cancellation_signal unused;
    auto seen = start(peer.closed(), unused);
    testing::run_in_clock_time(io_, manual_clock_,
                               c.on_strand
                                   ? close_on_strand(closing, closer, c.code, c.reason)
                                   : close_then_close_endpoint(closing, closer, c.code, c.reason));
    settle(io_);
    ASSERT_TRUE(seen->has_value() && **seen);
    EXPECT_EQ(***seen, (CloseReason{CloseReason::Kind::ByPeer, c.code, c.reason}));
  }
}

TEST_F(Closing, AnEndpointWaitsABoundedTimeForAFullSocketToTakeTheCloseFrames) {
  struct Case {
    const char* name;
    bool room_again;
  };
  const Case cases[] = {{"the socket takes them again", true}, {"the socket stays full", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!server_ || server_->is_closed()) {
      server_ = bind_server(SERVER_AT);
    }
    if (!client_ || client_->is_closed()) {
      client_ = bind(CLIENT_AT, {});
    }
    testing::ConnectedPair pair = connect();
    // Blocked before the close, so the close frame cannot leave yet.
    network_->set_writable(CLIENT_AT, false);
    pair.client.close(403, "unauthorized");
    asio::cancellation_signal unused;
    // close() yields no value and an optional of void cannot exist, so ended() provides something
    // for the slot to hold.
    auto closed = start(testing::ended(client_->close()), unused);
    manual_clock_.advance(std::chrono::milliseconds(100));
    settle(io_);
    EXPECT_FALSE(closed->has_value()) << "the close did not wait for the socket";
    if (c.room_again) {
      // The clock stands still here: room in the socket alone must end the wait.
      network_->set_writable(CLIENT_AT, true);
      settle(io_);
      EXPECT_TRUE(closed->has_value());
      EXPECT_EQ(pair.server.close_reason(),
                (CloseReason{CloseReason::Kind::ByPeer, 403, "unauthorized"}));
    } else {
      // With the 100 ms above this makes 300 ms, so the bound must lie between 100 and 300 ms.
      manual_clock_.advance(std::chrono::milliseconds(200));
      settle(io_);
      EXPECT_TRUE(closed->has_value()) << "the close waited without a bound";
      // The close frame never left the client, so the server still knows of no close.
      EXPECT_FALSE(pair.server.close_reason());
    }
  }
}

} // namespace
} // namespace quorvel::transport
