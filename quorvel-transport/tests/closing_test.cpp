/*
 * Starts waits on a connection and on an endpoint, ends some by cancellation and others by a real
 * close, and checks that the results differ. The fixture holds a server and a client under a
 * manual clock. connect() joins them, start() launches a wait and returns the place for its
 * result, and settle() lets pending work run before a result is read.
 */
#include "fake_endpoints.h"

#include "quorvel/transport/endpoint.h"

#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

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

  // Starts `task` with a cancellation slot of `signal`; its result lands in the returned
  // place once it ends.
  template <class T>
  std::shared_ptr<std::optional<T>> start(asio::awaitable<T> task,
                                          asio::cancellation_signal& signal) {
    // Shared by the caller and the completion handler, as the task may end after this function has
    // returned. It is empty until then, so has_value() tells whether the wait is over.
    auto result = std::make_shared<std::optional<T>>();
    // A signal has a single slot, so tasks that are to be cancelled separately need separate
    // signals.
    asio::co_spawn(io_, testing::detail::optional_of(std::move(task)),
                   asio::bind_cancellation_slot(
                       signal.slot(), [result](std::exception_ptr error, std::optional<T> value) {
                         EXPECT_FALSE(error);
                         *result = std::move(value);
                       }));
    // Brings the task to its first wait, so that a later emit() finds something to cancel.
    settle(io_);
    return result;
  }
};

TEST_F(Closing, ACancelledCloseWaitReportsTheCancellationAndTheConnectionStaysOpen) {
  testing::ConnectedPair pair = connect();
  asio::cancellation_signal cancel;
  auto cancelled = start(pair.server.closed(), cancel);
  EXPECT_FALSE(cancelled->has_value());
  // A coroutine started with co_spawn reacts to terminal cancellation by default, and to no other
  // type.
  cancel.emit(asio::cancellation_type::terminal);
  settle(io_);
  ASSERT_TRUE(cancelled->has_value());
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
  // The pointer, the optional and the Result are unwrapped in turn, hence three stars.
  EXPECT_EQ(***waited, (CloseReason{CloseReason::Kind::ByPeer, 429, "slow down"}));
}

TEST_F(Closing, WaitsOnTheEndpointTellACancellationFromItsClose) {
  asio::cancellation_signal cancel_accept;
  asio::cancellation_signal cancel_closed;
  asio::cancellation_signal unused_accept;
  asio::cancellation_signal unused_closed;
  auto cancelled_accept = start(server_->accept(), cancel_accept);
  auto cancelled_closed = start(server_->closed(), cancel_closed);
  cancel_accept.emit(asio::cancellation_type::terminal);
  cancel_closed.emit(asio::cancellation_type::terminal);
  settle(io_);
  // These two start after the cancellations have been handled, so it is the close that ends them.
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
  // The kind is Cancelled although nobody cancelled this accept; the message is what names the
  // close as the cause.
  EXPECT_EQ((*accept)->error().message(), "the endpoint is closed");
  // The close is the very thing closed() waits for, so here it succeeds.
  EXPECT_TRUE(**closed);
}

} // namespace
} // namespace quorvel::transport
