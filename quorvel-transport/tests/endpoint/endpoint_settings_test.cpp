/*
 * Checks that an endpoint refuses a UDP payload setting outside its bounds, and that accepted
 * payload and idle settings show in what connections do. Payload sizes are measured by observing
 * the fake network during a transfer, idle timeouts by stepping a manual clock and noting when
 * each side reports its close. Cases reuse the same fake addresses, so each closes its endpoints
 * before the next begins.
 */
#include "fake_endpoints.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/settings/settings.h"

#include "quorvel/transport/operations/as_tuple.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

// What an endpoint checks of its settings when it is made, and that it keeps to them.
namespace quorvel::transport {
namespace {
namespace asio = boost::asio;
using checks::CLIENT_AT;
using checks::FAKE_PROTOCOL;
using checks::SERVER_AT;

class EndpointSettings : public checks::FakeEndpoints {};

TEST_F(EndpointSettings, AnUdpPayloadOutsideItsBoundsIsRefusedWhenTheEndpointIsMade) {
  struct Case {
    std::size_t payload;
    bool accepted;
  };
  // Both bounds are inclusive, and each is tried together with the value just outside it.
  const Case cases[] = {
      {0, false},
      {MIN_UDP_PAYLOAD - 1, false},
      {MIN_UDP_PAYLOAD, true},
      {MAX_UDP_PAYLOAD, true},
      {MAX_UDP_PAYLOAD + 1, false},
      {65535, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    TransportSettings settings;
    settings.max_udp_payload = c.payload;
    // Binding over a fake socket and over a real one must give the same verdict and the same kind
    // of error.
    auto on_fake = try_bind(SERVER_AT, config_for({std::string(FAKE_PROTOCOL)}, settings));
    EndpointConfig real = testing::loopback_config({std::string(FAKE_PROTOCOL)});
    real.transport = settings;
    auto on_udp = Endpoint::bind(io_.get_executor(), *SecretKey::generate(), real);
    for (auto* endpoint : {&on_fake, &on_udp}) {
      EXPECT_EQ(endpoint->has_value(), c.accepted);
      if (*endpoint) {
        testing::run(io_, (*endpoint)->close());
      } else {
        EXPECT_EQ(endpoint->error().kind(), base::ErrorKind::InvalidInput);
        EXPECT_NE(endpoint->error().chain_text().find("UDP payload"), std::string::npos)
            << endpoint->error().chain_text();
      }
    }
  }
}

// Sends 100,000 bytes and then a long close reason from client to server. The steps run one after
// another in a single coroutine, so the write has to complete before anything is read: the data
// must fit in what the stream takes unread.
asio::awaitable<void> transfer_and_close(Endpoint server, Endpoint client) {
  auto pair = co_await testing::connect_pair(client, server, std::string(FAKE_PROTOCOL));
  CO_ASSERT_OK(pair);
  auto stream = co_await pair->client.open_uni();
  CO_ASSERT_OK(stream);
  base::Bytes data(100'000, 0x5a);
  auto [e, n] = co_await asio::async_write(*stream, asio::buffer(data), AS_TUPLE);
  CO_ASSERT_TRUE(!e);
  CO_ASSERT_OK(co_await stream->finish());
  auto incoming = co_await pair->server.accept_uni();
  CO_ASSERT_OK(incoming);
  base::Bytes got(data.size());
  auto [e2, n2] = co_await asio::async_read(*incoming, asio::buffer(got), AS_TUPLE);
  CO_ASSERT_TRUE(!e2);
  // A reason long enough that the close packet is not tiny.
  std::string reason(500, 'r');
  pair->client.close(403, reason);
  auto seen = co_await pair->server.closed();
  CO_ASSERT_OK(seen);
  EXPECT_EQ(*seen, (CloseReason{CloseReason::Kind::ByPeer, 403, reason}));
}

TEST_F(EndpointSettings, ConnectionsWorkAndKeepToTheLargestUdpPayloadAtEitherBound) {
  clock_ = &manual_clock_;
  for (std::size_t payload : {MIN_UDP_PAYLOAD, MAX_UDP_PAYLOAD}) {
    SCOPED_TRACE(payload);
    std::size_t largest = 0;
    // The callback refers to largest, which lives for one round only, so it is taken off before
    // the round ends, but after the endpoints close, so that their last packets count too.
    network_->observe([&](const sys::SocketAddress&, const sys::SocketAddress&,
                          base::ByteView data) { largest = std::max(largest, data.size()); });
    TransportSettings settings;
    settings.max_udp_payload = payload;
    Endpoint server = bind(SERVER_AT, {std::string(FAKE_PROTOCOL)}, settings);
    Endpoint client = bind(CLIENT_AT, {}, settings);
    testing::run_in_clock_time(io_, manual_clock_, transfer_and_close(server, client));
    testing::run_in_clock_time(io_, manual_clock_, close_both(server, client));
    network_->observe(nullptr);
    // Initials are padded to the least size; nothing is larger than the setting.
    EXPECT_GE(largest, MIN_UDP_PAYLOAD);
    // With MIN_UDP_PAYLOAD as the setting the two checks meet: the largest packet is exactly that
    // size.
    EXPECT_LE(largest, payload);
  }
}

// Two connections of one client endpoint to one server: the first with its own settings.
struct OwnAndPlain {
  testing::ConnectedPair own;
  testing::ConnectedPair plain;
};

// Connects twice between the same endpoints, so the settings in own are the only ones that differ.
// If the first connect fails, its error is returned and the second is not tried.
asio::awaitable<base::Result<OwnAndPlain>> connect_own_and_plain(Endpoint server, Endpoint client,
                                                                 ConnectionSettings own) {
  auto with_own = co_await testing::connect_pair(client, server, std::string(FAKE_PROTOCOL), own);
  if (!with_own) {
    co_return with_own.error();
  }
  auto plain = co_await testing::connect_pair(client, server, std::string(FAKE_PROTOCOL));
  if (!plain) {
    co_return plain.error();
  }
  co_return OwnAndPlain{*with_own, *plain};
}

TEST_F(EndpointSettings, AConnectionsOwnIdleTimeoutHoldsOnBothSidesAndForItAlone) {
  using namespace std::chrono_literals;
  clock_ = &manual_clock_;
  struct Case {
    const char* name;
    std::chrono::milliseconds server_idle;
    std::chrono::milliseconds own_idle;
    // When each side of the connection with its own setting, and of the one without, closes
    // as idle: the shorter of what the two sides offered.
    std::chrono::milliseconds own_closes;
    std::chrono::milliseconds plain_closes;
  };
  // The shorter offer wins: of 30 s and 5 s it is 5 s, of 10 s and 60 s it is 10 s. The plain 30 s
  // in the first row also needs the client's default offer to be no shorter.
  const Case cases[] = {
      {"shorter than both endpoints'", 30s, 5s, 5s, 30s},
      {"longer than the peer's", 10s, 60s, 10s, 10s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportSettings server_settings;
    server_settings.idle_timeout = c.server_idle;
    Endpoint server = bind_server(SERVER_AT, server_settings);
    Endpoint client = bind(CLIENT_AT, {});
    // Taken before connecting, so the measured times include the handshake: they can exceed the
    // timeout but not fall below it.
    const base::Clock::time_point start = manual_clock_.now();
    auto both = testing::run_in_clock_time(
        io_, manual_clock_,
        connect_own_and_plain(server, client, ConnectionSettings{.idle_timeout = c.own_idle}));
    ASSERT_TRUE(both && *both) << (both ? (*both).error().chain_text() : "hung");
    // Holds handles to all four ends through the loop; dropping a side's last handle would close
    // the connection before its idle timer does.
    OwnAndPlain& pairs = **both;
    struct Watched {
      const char* name;
      Connection* connection;
      std::chrono::milliseconds closes;
    };
    const std::array<Watched, 4> connections{{
        {"own, client side", &pairs.own.client, c.own_closes},
        {"own, server side", &pairs.own.server, c.own_closes},
        {"plain, client side", &pairs.plain.client, c.plain_closes},
        {"plain, server side", &pairs.plain.server, c.plain_closes},
    }};
    std::array<std::optional<base::Clock::duration>, 4> closed_after;
    // Nothing is sent, so only the idle timers end the connections.
    for (auto passed = 0ms; passed < 40s; passed += 100ms) {
      // Small steps date each close to within 100 ms, and 40 s in all outlasts the longest
      // expected close of 30 s.
      manual_clock_.advance(100ms);
      checks::settle(io_);
      for (std::size_t i = 0; i < connections.size(); ++i) {
        if (!closed_after[i] && connections[i].connection->close_reason()) {
          closed_after[i] = manual_clock_.now() - start;
          EXPECT_EQ(connections[i].connection->close_reason()->kind, CloseReason::Kind::IdleTimeout)
              << connections[i].name;
        }
      }
    }
    for (std::size_t i = 0; i < connections.size(); ++i) {
      SCOPED_TRACE(connections[i].name);
      ASSERT_TRUE(closed_after[i]);
      EXPECT_GE(*closed_after[i], connections[i].closes);
      // A 5 s timeout must show from 5 s up to just under 6 s, which leaves room for the handshake
      // and the step.
      EXPECT_LT(*closed_after[i], connections[i].closes + 1s);
    }
    testing::run_in_clock_time(io_, manual_clock_, close_both(server, client));
  }
}

} // namespace
} // namespace quorvel::transport
