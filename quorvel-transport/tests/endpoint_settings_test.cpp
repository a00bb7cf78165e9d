/*
 * Checks the bounds of max_udp_payload twice: when an endpoint is bound, and in the datagrams it
 * then sends. The first test binds with each value on the fake network and on real UDP, expecting
 * the same verdict from both. The second moves data between two endpoints at each bound while an
 * observer on the fake network records the largest datagram.
 */
#include "fake_endpoints.h"

#include "quorvel/transport/endpoint.h"
#include "quorvel/transport/settings.h"

#include "quorvel/transport/as_tuple.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>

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
  // Both bounds are themselves allowed, so each is paired with its neighbour just outside:
  // MIN_UDP_PAYLOAD - 1 and MAX_UDP_PAYLOAD + 1 must fail.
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
    auto on_fake = try_bind(SERVER_AT, config_for({std::string(FAKE_PROTOCOL)}, settings));
    EndpointConfig real = testing::loopback_config({std::string(FAKE_PROTOCOL)});
    real.transport = settings;
    auto on_udp = Endpoint::bind(io_.get_executor(), *SecretKey::generate(), real);
    for (auto* endpoint : {&on_fake, &on_udp}) {
      EXPECT_EQ(endpoint->has_value(), c.accepted);
      // Closed within the loop, because the next case binds SERVER_AT again.
      if (*endpoint) {
        testing::run(io_, (*endpoint)->close());
      } else {
        EXPECT_EQ(endpoint->error().kind(), base::ErrorKind::InvalidInput);
        // The kind alone could come from another bad setting, so the text must also name the UDP
        // payload.
        EXPECT_NE(endpoint->error().chain_text().find("UDP payload"), std::string::npos)
            << endpoint->error().chain_text();
      }
    }
  }
}

// Sends enough to fill many datagrams, then closes with a long reason, so both stream data and the
// close packet are held to the limit.
asio::awaitable<void> transfer_and_close(Endpoint server, Endpoint client) {
  auto pair = co_await testing::connect_pair(client, server, std::string(FAKE_PROTOCOL));
  CO_ASSERT_OK(pair);
  auto stream = co_await pair->client.open_uni();
  CO_ASSERT_OK(stream);
  base::Bytes data(100'000, 0x5a);
  // All 100'000 bytes are written before the server accepts the stream, so this relies on the
  // write completing without a reader.
  auto [e, n] = co_await asio::async_write(*stream, asio::buffer(data), AS_TUPLE);
  CO_ASSERT_TRUE(!e);
  CO_ASSERT_OK(co_await stream->finish());
  auto incoming = co_await pair->server.accept_uni();
  CO_ASSERT_OK(incoming);
  // Sized to the data, so async_read completes when the last byte is in and does not run into eof.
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
  // Set before the endpoints are bound, and the same clock that run_in_clock_time is given below.
  clock_ = &manual_clock_;
  for (std::size_t payload : {MIN_UDP_PAYLOAD, MAX_UDP_PAYLOAD}) {
    SCOPED_TRACE(payload);
    std::size_t largest = 0;
    // The lambda refers to largest, a local of this loop pass, so the observer is removed before
    // the pass ends. It stays in place during close_both, so closing traffic is measured too.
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
    EXPECT_LE(largest, payload);
  }
}

} // namespace
} // namespace quorvel::transport
