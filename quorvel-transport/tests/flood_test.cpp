#include "fake_endpoints.h"

#include "handshake_guard.h"

#include "quorvel/transport/endpoint.h"

#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/fake_network.h"
#include "quorvel/transport/testing/run.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

// An endpoint flooded with handshakes that are never finished still lets other clients in.
namespace quorvel::transport {
namespace {
namespace asio = boost::asio;
using checks::CLIENT_AT;
using checks::FAKE_PROTOCOL;
using checks::SERVER_AT;
using checks::settle;

constexpr std::size_t FLOOD_HANDSHAKES = 128;

// The first datagrams of `count` real handshakes to `server` (a fresh connection each, so
// fresh ids), recorded on a network of their own where nobody answers; by destination id, in
// order of sending.
std::vector<std::vector<base::Bytes>>
record_first_flights(asio::io_context& io, const EndpointId& server, std::size_t count) {
  auto network = testing::FakeNetwork::create(3);
  auto sink = network->bind(io.get_executor(), SERVER_AT);
  std::vector<std::unique_ptr<PacketSocket>> sockets;
  sockets.push_back(network->bind(io.get_executor(), CLIENT_AT));
  EndpointConfig config;
  base::ManualClock clock;
  config.clock = &clock;
  auto dialler = Endpoint::bind(io.get_executor(), *SecretKey::generate(), std::move(config),
                                std::move(sockets));
  EXPECT_TRUE(dialler);
  std::vector<std::string> protocols{std::string(FAKE_PROTOCOL)};
  std::vector<sys::SocketAddress> addresses{SERVER_AT};
  for (std::size_t i = 0; i < count; ++i) {
    testing::spawn(io.get_executor(),
                   [](Endpoint endpoint, EndpointId id, std::vector<sys::SocketAddress> at,
                      std::vector<std::string> offered) -> asio::awaitable<void> {
                     (void)co_await endpoint.connect(id, at, offered);
                   }(*dialler, server, addresses, protocols));
  }
  settle(io);
  std::map<base::Bytes, std::size_t> flight_of;
  std::vector<std::vector<base::Bytes>> flights;
  sys::ReceiveBatch batch;
  while (sink->receive(batch)) {
    for (const sys::ReceivedDatagram& datagram : batch.datagrams()) {
      base::Bytes dcid(datagram.data.begin() + 6, datagram.data.begin() + 6 + datagram.data[5]);
      auto [at, added] = flight_of.emplace(dcid, flights.size());
      if (added) {
        flights.emplace_back();
      }
      flights[at->second].emplace_back(datagram.data.begin(), datagram.data.end());
    }
  }
  testing::run_in_clock_time(io, clock, dialler->close());
  return flights;
}

class Flood : public checks::FakeEndpoints {};

asio::awaitable<void> connect_good_client(Endpoint server, Endpoint client,
                                          std::shared_ptr<bool> connected) {
  auto pair = co_await testing::connect_pair(client, server, std::string(FAKE_PROTOCOL));
  CO_ASSERT_OK(pair);
  *connected = true;
}

TEST_F(Flood, UnfinishedHandshakesLockNoOtherClientOut) {
  clock_ = &manual_clock_;
  struct Case {
    const char* name;
    // Each flood handshake from its own port of one address, or from an address of its own.
    bool one_address;
    std::size_t answered;
  };
  const Case cases[] = {
      {"from one address", true, detail::HandshakeGuard::UNPROVEN_PER_ADDRESS},
      {"from many addresses", false, EndpointConfig{}.backlog},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_ = bind_server(SERVER_AT);
    auto flights = record_first_flights(io_, server_->id(), FLOOD_HANDSHAKES);
    ASSERT_EQ(flights.size(), FLOOD_HANDSHAKES);

    // Which flood senders got a handshake started (a server Initial back) and which a Retry.
    std::set<sys::SocketAddress> answered;
    std::set<sys::SocketAddress> retried;
    network_->observe(
        [&](const sys::SocketAddress& from, const sys::SocketAddress& to, base::ByteView data) {
          if (from != SERVER_AT || to.ip.octets()[0] != 172 || (data[0] & 0x80) == 0) {
            return;
          }
          int type = (data[0] & 0x30) >> 4;
          (type == 0 ? answered : retried).insert(to);
        });
    std::vector<std::unique_ptr<PacketSocket>> flood_sockets;
    for (std::size_t i = 0; i < flights.size(); ++i) {
      sys::SocketAddress from{
          base::Ipv4Address{{172, 16, static_cast<std::uint8_t>(c.one_address ? 0 : i / 200 + 1),
                             static_cast<std::uint8_t>(c.one_address ? 1 : i % 200 + 1)}},
          static_cast<std::uint16_t>(20000 + i)};
      // Bound so the answers arrive, and never read: the flood answers nothing.
      flood_sockets.push_back(network_->bind(io_.get_executor(), from));
      for (const base::Bytes& datagram : flights[i]) {
        ASSERT_EQ(flights[i].size(), 2u) << "a first flight of two datagrams";
        network_->inject(from, SERVER_AT, datagram);
      }
    }
    settle(io_);
    EXPECT_EQ(answered.size(), c.answered);
    EXPECT_EQ(retried.size(), FLOOD_HANDSHAKES - c.answered);

    // Good clients connect at once, the clock never moving: one elsewhere, and one beside
    // the flood at its address.
    base::Clock::time_point start = manual_clock_.now();
    client_ = bind(CLIENT_AT, {});
    sys::SocketAddress beside = flood_sockets.front()->local_address();
    beside.port = 7000;
    Endpoint neighbour = bind(beside, {});
    auto connected = std::make_shared<bool>(false);
    auto neighbour_connected = std::make_shared<bool>(false);
    testing::spawn(io_.get_executor(), connect_good_client(*server_, *client_, connected));
    testing::spawn(io_.get_executor(),
                   connect_good_client(*server_, neighbour, neighbour_connected));
    settle(io_);
    EXPECT_TRUE(*connected);
    EXPECT_TRUE(*neighbour_connected);
    EXPECT_EQ(manual_clock_.now(), start);

    network_->observe(nullptr);
    flood_sockets.clear();
    testing::run_in_clock_time(io_, manual_clock_, close_both(*server_, *client_));
    testing::run_in_clock_time(io_, manual_clock_, neighbour.close());
  }
}

} // namespace
} // namespace quorvel::transport
