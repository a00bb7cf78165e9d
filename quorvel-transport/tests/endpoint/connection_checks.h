#pragma once
// Checks that two connected endpoints must pass wherever they run: on loopback and across a
// veth pair between network namespaces.

#include "quorvel/transport/endpoint/endpoint.h"

#include "quorvel/transport/operations/as_tuple.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/frame.h"

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::transport::checks {
namespace asio = boost::asio;
using testing::connect_pair;

inline constexpr std::string_view TEST_PROTOCOL = "quorvel/test/1";

// Built outside the coroutines: g++ 12 cannot keep a braced list's array in a coroutine frame.
inline std::vector<std::string> protocols_of(std::string_view protocol) {
  return {std::string(protocol)};
}

inline base::Bytes pattern(std::size_t size, std::uint8_t seed) {
  base::Bytes bytes(size);
  std::uint32_t x = 0x9e3779b9u ^ seed;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return bytes;
}

struct RefusalCase {
  const char* name;
  bool wrong_id = false;
  std::string client_groups;
  std::string protocol;
  std::string_view want_text;
};

// The handshakes an endpoint must refuse, with the reason the dialler sees.
inline std::vector<RefusalCase> refusal_cases() {
  return {
      {"another endpoint answers", true, "", std::string(TEST_PROTOCOL),
       "not the endpoint dialled"},
      {"only classic groups offered", false, "X25519:P-256:P-384", std::string(TEST_PROTOCOL),
       "TLS alert 40 (handshake failure)"},
      {"an unknown protocol id", false, "", "quorvel/unknown/1",
       "TLS alert 120 (no application protocol)"},
  };
}

// The client config of a refusal case, on top of `config`.
inline EndpointConfig refusal_client_config(const RefusalCase& c, EndpointConfig config) {
  if (!c.client_groups.empty()) {
    config.groups.client = c.client_groups;
  }
  return config;
}

// Dials `server` as `dial` would have it and expects the refusal of `c`.
inline asio::awaitable<void> connect_is_refused(Endpoint server, Endpoint client, RefusalCase c,
                                                EndpointId dial) {
  auto dialled = co_await client.connect(dial, server.local_addresses(), protocols_of(c.protocol));
  CO_ASSERT_TRUE(!dialled);
  EXPECT_EQ(dialled.error().kind(), base::ErrorKind::ConnectionRefused)
      << dialled.error().chain_text();
  EXPECT_NE(dialled.error().chain_text().find(c.want_text), std::string::npos)
      << dialled.error().chain_text();
  // The close goes with the error, for callers that act on its code.
  const CloseReason* closed = dialled.error().reason<CloseReason>();
  CO_ASSERT_TRUE(closed != nullptr);
  EXPECT_EQ(closed->to_string(), dialled.error().root_cause()) << dialled.error().chain_text();
}

// Frames of 0 bytes, 16 MiB and 1 byte go out on one stream and come back in order.
inline asio::awaitable<void> serve_frames(Connection connection, std::size_t count) {
  auto stream = co_await connection.accept_bi();
  CO_ASSERT_OK(stream);
  for (std::size_t i = 0; i < count; ++i) {
    auto frame = co_await proto::read_frame(*stream, proto::MAX_FRAME_LEN);
    CO_ASSERT_TRUE(frame.has_value());
    auto echoed = co_await proto::write_frame(*stream, *frame);
    CO_ASSERT_TRUE(echoed.has_value());
  }
  CO_ASSERT_OK(co_await stream->send().finish());
}

inline asio::awaitable<void> frames_cross(Endpoint server, Endpoint client) {
  auto pair = co_await connect_pair(client, server, std::string(TEST_PROTOCOL));
  CO_ASSERT_OK(pair);
  std::vector<base::Bytes> bodies;
  bodies.push_back(base::Bytes{});
  bodies.push_back(pattern(proto::MAX_FRAME_LEN, 7));
  bodies.push_back(pattern(1, 9));
  testing::spawn(co_await asio::this_coro::executor, serve_frames(pair->server, bodies.size()));
  auto stream = co_await pair->client.open_bi();
  CO_ASSERT_OK(stream);
  for (const base::Bytes& body : bodies) {
    auto written = co_await proto::write_frame(*stream, body);
    CO_ASSERT_TRUE(written.has_value());
    auto back = co_await proto::read_frame(*stream, proto::MAX_FRAME_LEN);
    CO_ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->size(), body.size());
    EXPECT_TRUE(*back == body);
  }
  // The echo side finished: the next read is the end of the stream, not a frame.
  auto end = co_await proto::read_frame(*stream, proto::MAX_FRAME_LEN);
  EXPECT_FALSE(end.has_value());
}

// A thousand streams on one connection, each asking and answered on its own.
inline asio::awaitable<void> echo_stream(BiStream stream) {
  std::string data;
  std::string chunk(64, '\0');
  for (;;) {
    auto [error, n] = co_await stream.async_read_some(asio::buffer(chunk), AS_TUPLE);
    data.append(chunk, 0, n);
    if (error == asio::error::eof) {
      break;
    }
    CO_ASSERT_TRUE(!error);
  }
  auto [error, n] = co_await asio::async_write(stream, asio::buffer(data), AS_TUPLE);
  EXPECT_FALSE(error) << error.message();
  CO_ASSERT_OK(co_await stream.send().finish());
}

inline asio::awaitable<void> echo_streams(Connection connection, std::size_t count) {
  auto executor = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < count; ++i) {
    auto stream = co_await connection.accept_bi();
    CO_ASSERT_OK(stream);
    testing::spawn(executor, echo_stream(std::move(*stream)));
  }
}

inline asio::awaitable<void> ask_on_stream(Connection connection, std::size_t index,
                                           std::shared_ptr<std::size_t> answered) {
  auto stream = co_await connection.open_bi();
  CO_ASSERT_OK(stream);
  std::string question = fmt::format("stream number {}", index);
  auto [write_error, w] = co_await asio::async_write(*stream, asio::buffer(question), AS_TUPLE);
  CO_ASSERT_TRUE(!write_error);
  CO_ASSERT_OK(co_await stream->send().finish());
  std::string answer(question.size(), '\0');
  auto [read_error, r] = co_await asio::async_read(*stream, asio::buffer(answer), AS_TUPLE);
  CO_ASSERT_TRUE(!read_error);
  EXPECT_EQ(answer, question);
  std::string rest(1, '\0');
  auto [end, nothing] = co_await stream->async_read_some(asio::buffer(rest), AS_TUPLE);
  EXPECT_EQ(end, asio::error::eof);
  ++*answered;
}

inline asio::awaitable<void> thousand_streams(Endpoint server, Endpoint client) {
  auto pair = co_await connect_pair(client, server, std::string(TEST_PROTOCOL));
  CO_ASSERT_OK(pair);
  constexpr std::size_t STREAMS = 1000;
  auto executor = co_await asio::this_coro::executor;
  testing::spawn(executor, echo_streams(pair->server, STREAMS));
  auto answered = std::make_shared<std::size_t>(0);
  for (std::size_t i = 0; i < STREAMS; ++i) {
    testing::spawn(executor, ask_on_stream(pair->client, i, answered));
  }
  asio::steady_timer poll(executor);
  while (*answered < STREAMS) {
    poll.expires_after(std::chrono::milliseconds(5));
    co_await poll.async_wait(asio::use_awaitable);
  }
}

} // namespace quorvel::transport::checks
