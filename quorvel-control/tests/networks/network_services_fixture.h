#pragma once
// The network, DNS settings and subnet protocols served on loopback over the test's store:
// questions on connections of their own, and watches whose frames the test reads one by one.

#include "../control_service_fixture.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/frame.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string_view>

namespace quorvel::control::testing {

// One open watch: its connection and stream.
struct OpenWatch {
  transport::Connection connection;
  transport::SendStream send;
  transport::RecvStream recv;
};

// The error of a Refused answer of any of the three protocols; none for any other answer.
template <class Reply>
std::optional<proto::ControlError> refusal_in(const std::optional<Reply>& reply) {
  if (!reply) {
    return std::nullopt;
  }
  if (const auto* refused = std::get_if<typename Reply::Refused>(&reply->value)) {
    return refused->error;
  }
  return std::nullopt;
}

class NetworkServicesTest : public ControlServiceFixture {
protected:
  // A connection of `protocol`, kept open until the test ends.
  boost::asio::awaitable<std::optional<transport::Connection>> open(transport::Endpoint& device,
                                                                    std::string_view protocol) {
    auto connection = co_await connect(device, protocol);
    EXPECT_TRUE(connection) << connection.error().chain_text();
    if (!connection) {
      co_return std::nullopt;
    }
    connections_.push_back(*connection);
    co_return *connection;
  }

  // Sends `body` as the one request of a new connection; the answer, or none when the
  // connection gave none.
  boost::asio::awaitable<std::optional<base::Bytes>>
  raw_answer(transport::Endpoint& device, std::string_view protocol, base::Bytes body) {
    std::optional<transport::Connection> connection = co_await open(device, protocol);
    if (!connection) {
      co_return std::nullopt;
    }
    base::Result<base::Bytes> read = co_await exchange(*connection, std::move(body));
    if (!read) {
      co_return std::nullopt;
    }
    co_return std::move(*read);
  }

  template <class Reply, class Request>
  boost::asio::awaitable<std::optional<Reply>>
  answer(transport::Endpoint& device, std::string_view protocol, const Request& request) {
    std::optional<base::Bytes> read =
        co_await raw_answer(device, protocol, proto::encode(request).value());
    if (!read) {
      co_return std::nullopt;
    }
    auto reply = proto::decode<Reply>(*read);
    EXPECT_TRUE(reply) << reply.error().chain_text();
    if (!reply) {
      co_return std::nullopt;
    }
    co_return std::move(*reply);
  }

  // Opens a watch with `request`.
  template <class Request>
  boost::asio::awaitable<std::optional<OpenWatch>>
  watch(transport::Endpoint& device, std::string_view protocol, const Request& request) {
    std::optional<transport::Connection> connection = co_await open(device, protocol);
    if (!connection) {
      co_return std::nullopt;
    }
    auto stream = co_await connection->open_bi();
    if (!stream) {
      co_return std::nullopt;
    }
    auto halves = std::move(*stream).split();
    base::Bytes body = proto::encode(request).value();
    if (!co_await proto::write_frame(halves.first, body)) {
      co_return std::nullopt;
    }
    co_return OpenWatch{*connection, std::move(halves.first), std::move(halves.second)};
  }

  // The watch's next frame within `wait` of real time; none when none came (or it ended).
  template <class Reply>
  static boost::asio::awaitable<std::optional<Reply>>
  next(OpenWatch& open, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(wait);
    auto raced = co_await (proto::read_frame(open.recv, proto::MAX_FRAME_LEN) ||
                           timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (raced.index() != 0 || !std::get<0>(raced)) {
      co_return std::nullopt;
    }
    auto reply = proto::decode<Reply>(std::get<0>(raced).value());
    EXPECT_TRUE(reply) << reply.error().chain_text();
    if (!reply) {
      co_return std::nullopt;
    }
    co_return std::move(*reply);
  }

  // Whether the watch's stream ended (or failed) within a few seconds of real time.
  static boost::asio::awaitable<bool> ended(OpenWatch& open) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(std::chrono::seconds(10));
    auto raced = co_await (proto::read_frame(open.recv, proto::MAX_FRAME_LEN) ||
                           timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    co_return raced.index() == 0 && !std::get<0>(raced);
  }
};

} // namespace quorvel::control::testing
