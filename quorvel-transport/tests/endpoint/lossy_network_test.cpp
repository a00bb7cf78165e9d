#include "fake_endpoints.h"

#include "quorvel/transport/endpoint/endpoint.h"

#include "quorvel/transport/operations/as_tuple.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/fake_network.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/base/clock.h"

#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

// Connections through loss and reordering, and timers on the test's clock.
namespace quorvel::transport {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::connect_pair;
using testing::FakeNetwork;
using testing::LinkConditions;
using testing::run;

using checks::CLIENT_AT;
using checks::SERVER_AT;
using checks::settle;

// The byte at `offset` of the test stream: a position-dependent pattern, so a byte that
// arrives twice, late or in the wrong place is caught.
std::uint8_t byte_at(std::uint64_t offset) {
  std::uint64_t x = (offset / 8 + 1) * 0x9e3779b97f4a7c15ULL;
  x ^= x >> 29;
  return static_cast<std::uint8_t>(x >> (8 * (offset % 8)));
}

class LossyNetwork : public checks::FakeEndpoints {};

asio::awaitable<void> send_pattern(SendStream stream, std::uint64_t size) {
  base::Bytes chunk(256 * 1024);
  for (std::uint64_t at = 0; at < size; at += chunk.size()) {
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      chunk[i] = byte_at(at + i);
    }
    auto [e, n] = co_await asio::async_write(stream, asio::buffer(chunk), AS_TUPLE);
    CO_ASSERT_TRUE(!e);
  }
  CO_ASSERT_OK(co_await stream.finish());
}

asio::awaitable<void> transfer_intact(Endpoint server, Endpoint client, std::uint64_t size) {
  auto pair = co_await connect_pair(client, server, std::string(checks::FAKE_PROTOCOL));
  CO_ASSERT_OK(pair);
  auto stream = co_await pair->client.open_uni();
  CO_ASSERT_OK(stream);
  testing::spawn(co_await asio::this_coro::executor, send_pattern(*stream, size));
  auto incoming = co_await pair->server.accept_uni();
  CO_ASSERT_OK(incoming);
  base::Bytes chunk(100'000);
  std::uint64_t have = 0;
  std::uint64_t wrong = 0;
  for (;;) {
    auto [e, n] = co_await incoming->async_read_some(asio::buffer(chunk), AS_TUPLE);
    for (std::size_t i = 0; i < n; ++i) {
      wrong += chunk[i] != byte_at(have + i) ? 1 : 0;
    }
    have += n;
    if (e == asio::error::eof) {
      break;
    }
    CO_ASSERT_TRUE(!e);
  }
  EXPECT_EQ(have, size);
  EXPECT_EQ(wrong, 0u);
}

TEST_F(LossyNetwork, SixtyFourMebibytesArriveIntactThroughLossAndReordering) {
  base::ManualClock& clock = manual_clock_;
  clock_ = &clock;
  network_->set_conditions(LinkConditions{.drop = 0.05, .reorder = 0.05, .duplicate = 0.01});
  server_ = bind(SERVER_AT, {std::string(checks::FAKE_PROTOCOL)});
  client_ = bind(CLIENT_AT, {});
  testing::run_in_clock_time(io_, clock, transfer_intact(*server_, *client_, 64ULL << 20));
  EXPECT_GT(network_->dropped(), 1000u);
}

asio::awaitable<void> several_handshakes(Endpoint server, Endpoint client, int count) {
  for (int i = 0; i < count; ++i) {
    auto pair = co_await connect_pair(client, server, std::string(checks::FAKE_PROTOCOL));
    if (!pair) {
      ADD_FAILURE() << "handshake " << i << ": " << pair.error().chain_text();
      co_return;
    }
    EXPECT_EQ(pair->client.handshake().group, 4588);
  }
}

TEST_F(LossyNetwork, HandshakesCompleteThroughHeavyLoss) {
  // A quarter of all packets lost, the two-packet ClientHello included. Retransmissions
  // back off to seconds, so the clock is the test's.
  base::ManualClock& clock = manual_clock_;
  clock_ = &clock;
  // Backed-off retransmissions can be half a minute apart here; the timeouts give them room.
  TransportSettings patient;
  patient.handshake_timeout = std::chrono::minutes(10);
  patient.idle_timeout = std::chrono::minutes(10);
  for (std::uint64_t seed : {1, 2, 3, 4, 5}) {
    SCOPED_TRACE(seed);
    network_ = FakeNetwork::create(seed);
    network_->set_conditions(LinkConditions{.drop = 0.25, .reorder = 0.1});
    Endpoint server = bind(SERVER_AT, {std::string(checks::FAKE_PROTOCOL)}, patient);
    Endpoint client = bind(CLIENT_AT, {}, patient);
    testing::run_in_clock_time(io_, clock, several_handshakes(server, client, 4),
                               std::chrono::milliseconds(5), std::chrono::hours(2));
    testing::run_in_clock_time(io_, clock, close_both(server, client));
  }
}

TEST_F(LossyNetwork, ALostFirstInitialIsAnsweredWithARetry) {
  // Without its first packet the server sees the ClientHello's second half first; QUIC
  // cannot continue from there, so it answers with a Retry and the client starts again.
  network_->set_conditions(LinkConditions{.drop_first = 1});
  std::size_t retries = 0;
  network_->observe([&](const sys::SocketAddress&, const sys::SocketAddress&, base::ByteView data) {
    bool long_header = (data[0] & 0x80) != 0;
    retries += long_header && ((data[0] & 0x30) >> 4) == 3 ? 1 : 0;
  });
  server_ = bind(SERVER_AT, {std::string(checks::FAKE_PROTOCOL)});
  client_ = bind(CLIENT_AT, {});
  run(io_, several_handshakes(*server_, *client_, 1));
  EXPECT_EQ(retries, 1u);
  network_->observe(nullptr); // `retries` goes away here; the endpoints close after
}

asio::awaitable<void> keep_pair(Endpoint server, Endpoint client,
                                std::shared_ptr<std::optional<testing::ConnectedPair>> out) {
  auto pair = co_await connect_pair(client, server, std::string(checks::FAKE_PROTOCOL));
  CO_ASSERT_OK(pair);
  *out = *pair;
}

TEST_F(LossyNetwork, AHandshakeWaitsOnNoTimerWhenNothingIsLost) {
  // The network delivers at once, so both sides must have the connection before the clock
  // moves at all: a flight held back by pacing or a timer would need it to.
  base::ManualClock& clock = manual_clock_;
  clock_ = &clock;
  server_ = bind(SERVER_AT, {std::string(checks::FAKE_PROTOCOL)});
  client_ = bind(CLIENT_AT, {});
  base::Clock::time_point start = clock.now();
  auto pair = std::make_shared<std::optional<testing::ConnectedPair>>();
  testing::spawn(io_.get_executor(), keep_pair(*server_, *client_, pair));
  settle(io_);
  ASSERT_TRUE(pair->has_value());
  EXPECT_EQ(clock.now(), start);
  pair->reset();
}

asio::awaitable<base::Result<Connection>> dial(Endpoint client, EndpointId id,
                                               sys::SocketAddress at) {
  std::vector<sys::SocketAddress> addresses{at};
  std::vector<std::string> protocols{std::string(checks::FAKE_PROTOCOL)};
  co_return co_await client.connect(id, addresses, protocols);
}

TEST_F(LossyNetwork, AHandshakeNobodyAnswersEndsOnTheEarlierOfItsTimeouts) {
  // Nobody is bound at the address, so the Initials go nowhere.
  clock_ = &manual_clock_;
  struct Case {
    const char* name;
    std::chrono::milliseconds idle;
    std::chrono::milliseconds handshake;
    std::string_view text;
  };
  const Case cases[] = {
      {"handshake first", 30s, 10s, "did not complete the handshake in time"},
      {"idle first", 5s, 10s, "nothing heard from the other endpoint for too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportSettings settings;
    settings.idle_timeout = c.idle;
    settings.handshake_timeout = c.handshake;
    Endpoint client = bind(CLIENT_AT, {}, settings);
    base::Clock::time_point start = manual_clock_.now();
    auto dialled = testing::run_in_clock_time(
        io_, manual_clock_, dial(client, SecretKey::generate()->public_id(), SERVER_AT),
        std::chrono::milliseconds(100));
    ASSERT_TRUE(dialled);
    ASSERT_FALSE(*dialled);
    EXPECT_EQ(dialled->error().kind(), base::ErrorKind::TimedOut);
    EXPECT_NE(dialled->error().chain_text().find(c.text), std::string::npos)
        << dialled->error().chain_text();
    auto waited = manual_clock_.now() - start;
    EXPECT_GE(waited, std::min(c.idle, c.handshake));
    EXPECT_LT(waited, std::min(c.idle, c.handshake) + 1s);
    testing::run_in_clock_time(io_, manual_clock_, client.close());
  }
}

TEST_F(LossyNetwork, AQuietConnectionTimesOutUnlessKeptAlive) {
  base::ManualClock& clock = manual_clock_;
  clock_ = &clock;
  TransportSettings quiet;
  quiet.idle_timeout = 30s;
  TransportSettings kept = quiet;
  kept.keep_alive = 10s;
  struct Case {
    const char* name;
    TransportSettings client;
    // What the client's connection asks for itself once it is established.
    std::chrono::milliseconds asked;
    bool survives;
  };
  const Case cases[] = {
      {"no keep-alive", quiet, 0s, false},
      {"keep-alive", kept, 0s, true},
      {"the connection's own keep-alive", quiet, 10s, true},
      // It comes at half the idle timeout instead, in time.
      {"the connection's own keep-alive longer than the idle timeout", quiet, 60s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint server = bind(SERVER_AT, {std::string(checks::FAKE_PROTOCOL)}, quiet);
    Endpoint client = bind(CLIENT_AT, {}, c.client);
    auto pair = std::make_shared<std::optional<testing::ConnectedPair>>();
    testing::spawn(io_.get_executor(), keep_pair(server, client, pair));
    settle(io_);
    ASSERT_TRUE(pair->has_value());
    (*pair)->client.keep_alive(c.asked);
    settle(io_);
    // Five minutes in steps that let every timer fire in its turn.
    for (int step = 0; step < 60; ++step) {
      clock.advance(5s);
      settle(io_);
    }
    if (c.survives) {
      EXPECT_FALSE((*pair)->client.close_reason());
      EXPECT_FALSE((*pair)->server.close_reason());
    } else {
      ASSERT_TRUE((*pair)->client.close_reason());
      EXPECT_EQ((*pair)->client.close_reason()->kind, CloseReason::Kind::IdleTimeout);
      ASSERT_TRUE((*pair)->server.close_reason());
      EXPECT_EQ((*pair)->server.close_reason()->kind, CloseReason::Kind::IdleTimeout);
    }
    pair->reset();
    testing::spawn(io_.get_executor(), close_both(server, client));
    settle(io_);
    EXPECT_TRUE(server.is_closed() && client.is_closed());
  }
  EXPECT_EQ(clock.pending_waits(), 0u);
}

} // namespace
} // namespace quorvel::transport
