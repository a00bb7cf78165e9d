#include "fake_endpoints.h"

#include "handshake/handshake_guard.h"

#include "quorvel/transport/endpoint/endpoint.h"

#include "quorvel/transport/testing/accept_each.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/fake_network.h"
#include "quorvel/transport/testing/run.h"

#include <gtest/gtest.h>

#include <algorithm>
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
constexpr std::uint16_t FLOOD_PORT = 20000;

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

class Flood : public checks::FakeEndpoints {
protected:
  // How one client's connect to the server ended.
  struct Dialled {
    std::optional<Connection> connection;
    std::optional<base::Error> failure;
  };

  // Binds a client at `from`, kept in `clients`, and starts its connect to the server; how it
  // ends lands in (*dialled)[i].
  void dial_server(const sys::SocketAddress& from, std::vector<Endpoint>& clients,
                   std::shared_ptr<std::vector<Dialled>> dialled, std::size_t i) {
    clients.push_back(bind(from, {}));
    testing::spawn(io_.get_executor(),
                   [](Endpoint client, EndpointId id, std::shared_ptr<std::vector<Dialled>> all,
                      std::size_t i) -> asio::awaitable<void> {
                     std::vector<std::string> protocols{std::string(FAKE_PROTOCOL)};
                     std::vector<sys::SocketAddress> at{SERVER_AT};
                     auto connection = co_await client.connect(id, at, protocols);
                     if (connection) {
                       (*all)[i].connection = std::move(*connection);
                     } else {
                       (*all)[i].failure = std::move(connection.error());
                     }
                   }(clients.back(), server_->id(), std::move(dialled), i));
  }
};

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
      {"from one address", true, detail::HandshakeGuard<int>::UNPROVEN_PER_SOURCE},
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

// Whether every QUIC packet coalesced in `data` is an Initial: what a middlebox that passes
// only the clients' Initials lets through. Zero bytes after the packets are padding.
bool only_initials(base::ByteView data) {
  std::size_t at = 0;
  auto varint = [&](std::uint64_t& value) {
    if (at >= data.size()) {
      return false;
    }
    const std::size_t length = std::size_t{1} << (data[at] >> 6);
    if (at + length > data.size()) {
      return false;
    }
    value = data[at] & 0x3f;
    for (std::size_t i = 1; i < length; ++i) {
      value = value << 8 | data[at + i];
    }
    at += length;
    return true;
  };
  while (at < data.size() && data[at] != 0) {
    if ((data[at] & 0x80) == 0 || ((data[at] & 0x30) >> 4) != 0) {
      return false;
    }
    at += 5;
    for (int id = 0; id < 2; ++id) {
      if (at >= data.size()) {
        return false;
      }
      at += 1 + data[at];
    }
    std::uint64_t token = 0;
    std::uint64_t length = 0;
    if (!varint(token) || (at += token) > data.size() || !varint(length)) {
      return false;
    }
    at += length;
  }
  return true;
}

// Connects a fresh client at `at` while the clock moves in small steps; gives how long it
// took on the test's clock, or nothing when `limit` passed first.
std::optional<base::Clock::duration> connect_within(asio::io_context& io, base::ManualClock& clock,
                                                    Endpoint server, Endpoint client,
                                                    base::Clock::duration limit) {
  using namespace std::chrono_literals;
  const base::Clock::time_point start = clock.now();
  auto connected = std::make_shared<bool>(false);
  testing::spawn(io.get_executor(), connect_good_client(server, client, connected));
  settle(io);
  while (!*connected && clock.now() - start < limit) {
    clock.advance(10ms);
    settle(io);
  }
  if (!*connected) {
    return std::nullopt;
  }
  return clock.now() - start;
}

// Clients that prove their address with the Retry's token and then stall (only their Initials
// get through) once filled the backlog, and a new client failed until they timed out. Now a
// newcomer waits for the place of a handshake that made no progress for longer than good
// clients take to answer, and stalled handshakes end sooner while the backlog is full, so good
// clients keep connecting throughout the flood, from elsewhere and from the flood's own
// address, each within a second: the first too, which once waited up to the stall limit on a
// server where no handshake had completed yet.
TEST_F(Flood, HandshakesThatProveTheirAddressAndStallLockNoClientOut) {
  using namespace std::chrono_literals;
  clock_ = &manual_clock_;
  struct Case {
    const char* name;
    std::size_t addresses;
    std::size_t per_address;
  };
  const Case cases[] = {
      {"128 from 64 addresses", 64, 2},
      {"200 from 5 addresses", 5, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_ = bind_server(SERVER_AT);
    // The flood's endpoints sit at port FLOOD_PORT; a good client may share their address.
    auto is_flood = [](const sys::SocketAddress& from) {
      return from.port == FLOOD_PORT;
    };
    network_->set_loss_filter(
        [&](const sys::SocketAddress& from, const sys::SocketAddress&, base::ByteView data) {
          return is_flood(from) && !only_initials(data);
        });
    std::vector<Endpoint> flood;
    for (std::size_t i = 0; i < c.addresses; ++i) {
      flood.push_back(bind(
          {base::Ipv4Address{{172, 16, 0, static_cast<std::uint8_t>(i + 1)}}, FLOOD_PORT}, {}));
    }
    auto flood_wave = [&] {
      std::vector<std::string> protocols{std::string(FAKE_PROTOCOL)};
      std::vector<sys::SocketAddress> addresses{SERVER_AT};
      for (Endpoint& endpoint : flood) {
        for (std::size_t i = 0; i < c.per_address; ++i) {
          testing::spawn(io_.get_executor(),
                         [](Endpoint endpoint, EndpointId id, std::vector<sys::SocketAddress> at,
                            std::vector<std::string> offered) -> asio::awaitable<void> {
                           (void)co_await endpoint.connect(id, at, offered);
                         }(endpoint, server_->id(), addresses, protocols));
        }
      }
      settle(io_);
    };

    // A new wave every second, for four seconds: past the time stalled handshakes get under
    // pressure, and well before the handshake timeout would free the first wave's places.
    const base::Clock::time_point flood_start = manual_clock_.now();
    std::vector<Endpoint> good;
    for (int wave = 0; wave < 4; ++wave) {
      SCOPED_TRACE(wave);
      flood_wave();
      const std::uint8_t last = static_cast<std::uint8_t>(10 + wave);
      good.push_back(bind({base::Ipv4Address{{10, 0, 1, last}}, 7000}, {}));
      std::optional<base::Clock::duration> elsewhere =
          connect_within(io_, manual_clock_, *server_, good.back(), 1s);
      EXPECT_TRUE(elsewhere) << "a client elsewhere connects";
      good.push_back(
          bind({base::Ipv4Address{{172, 16, 0, 1}}, static_cast<std::uint16_t>(7000 + wave)}, {}));
      std::optional<base::Clock::duration> beside =
          connect_within(io_, manual_clock_, *server_, good.back(), 1s);
      EXPECT_TRUE(beside) << "a client at a flood address connects";
      const base::Clock::time_point next = flood_start + (wave + 1) * 1s;
      if (manual_clock_.now() < next) {
        manual_clock_.advance(next - manual_clock_.now());
        settle(io_);
      }
    }
    EXPECT_LT(manual_clock_.now() - flood_start, TransportSettings{}.handshake_timeout);
    // The flood was sent for its token, and its stalled handshakes made way for the good
    // clients, pushed out or ended for their stall.
    std::optional<HandshakeCounts> counts =
        testing::run_in_clock_time(io_, manual_clock_, server_->handshake_counts());
    ASSERT_TRUE(counts);
    EXPECT_GT(counts->retries_sent, 0u);
    EXPECT_GT(counts->evicted + counts->stalled, 0u);

    network_->set_loss_filter(nullptr);
    for (Endpoint& endpoint : flood) {
      testing::run_in_clock_time(io_, manual_clock_, endpoint.close());
    }
    for (Endpoint& endpoint : good) {
      testing::run_in_clock_time(io_, manual_clock_, endpoint.close());
    }
    testing::run_in_clock_time(io_, manual_clock_, server_->close());
  }
  server_.reset();
}

// A storm of good clients once overflowed the queue of connections waiting for `accept`: a
// client whose handshake completed past the backlog was refused. Now, while a backlog's worth
// waits, the other clients wait with their Initials unanswered, and every client connects
// once the application takes the waiting connections.
TEST_F(Flood, ClientsPastTheBacklogWaitForTheirTurn) {
  using namespace std::chrono_literals;
  clock_ = &manual_clock_;
  constexpr std::size_t BACKLOG = 4;
  // Three backlogs: past the guard's first share, and more than it lets start at once.
  constexpr std::size_t CLIENTS = 3 * BACKLOG;
  EndpointConfig config = config_for({std::string(FAKE_PROTOCOL)}, {});
  config.backlog = BACKLOG;
  auto bound = try_bind(SERVER_AT, std::move(config));
  ASSERT_TRUE(bound) << bound.error().chain_text();
  server_ = std::move(*bound);

  auto dialled = std::make_shared<std::vector<Dialled>>(CLIENTS);
  std::vector<Endpoint> clients;
  auto dial = [&](std::size_t i) {
    dial_server({base::Ipv4Address{{10, 0, 2, static_cast<std::uint8_t>(i + 1)}}, 7000}, clients,
                dialled, i);
  };
  auto run_for = [&](base::Clock::duration span) {
    const base::Clock::time_point until = manual_clock_.now() + span;
    while (manual_clock_.now() < until) {
      manual_clock_.advance(10ms);
      settle(io_);
    }
  };
  auto still_open = [&](std::size_t i) {
    const Dialled& d = (*dialled)[i];
    return !d.failure && d.connection && !d.connection->close_reason();
  };

  // Nobody takes a connection: a backlog's worth completes and waits, the others wait with
  // their handshakes unfinished, and none is refused.
  for (std::size_t i = 0; i < CLIENTS; ++i) {
    dial(i);
  }
  run_for(2s);
  std::size_t connected = 0;
  for (std::size_t i = 0; i < CLIENTS; ++i) {
    SCOPED_TRACE(i);
    const Dialled& d = (*dialled)[i];
    EXPECT_FALSE(d.failure);
    if (d.connection) {
      EXPECT_FALSE(d.connection->close_reason()) << "refused after its handshake";
      ++connected;
    }
  }
  EXPECT_GE(connected, BACKLOG);
  EXPECT_LT(connected, CLIENTS);

  // The application takes them as they come: the waiting clients get in well within the
  // handshake timeout.
  auto accepted = std::make_shared<std::vector<Connection>>();
  testing::spawn(io_.get_executor(),
                 [](Endpoint server, std::shared_ptr<std::vector<Connection>> taken,
                    std::size_t count) -> asio::awaitable<void> {
                   while (taken->size() < count) {
                     auto incoming = co_await server.accept();
                     if (!incoming) {
                       co_return;
                     }
                     auto connection = co_await incoming->established();
                     if (connection) {
                       taken->push_back(std::move(*connection));
                     }
                   }
                 }(*server_, accepted, CLIENTS));
  const base::Clock::time_point start = manual_clock_.now();
  while (accepted->size() < CLIENTS && manual_clock_.now() - start < 5s) {
    run_for(10ms);
  }
  EXPECT_EQ(accepted->size(), CLIENTS);
  for (std::size_t i = 0; i < CLIENTS; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(still_open(i));
  }
  // Those past the backlog were held, each served in its turn: none was turned away, none
  // waited so long that its Initial expired, and no handshake was cut short.
  std::optional<HandshakeCounts> counts =
      testing::run_in_clock_time(io_, manual_clock_, server_->handshake_counts());
  ASSERT_TRUE(counts);
  EXPECT_GT(counts->initials_held, 0u);
  EXPECT_EQ(counts->initials_not_held, 0u);
  EXPECT_EQ(counts->held_expired, 0u);
  EXPECT_EQ(counts->evicted, 0u);
  EXPECT_EQ(counts->stalled, 0u);

  accepted->clear();
  dialled->clear();
  for (Endpoint& client : clients) {
    testing::run_in_clock_time(io_, manual_clock_, client.close());
  }
  testing::run_in_clock_time(io_, manual_clock_, server_->close());
  server_.reset();
}

// A storm of good clients, ten backlogs of them at once, with the application taking every
// connection as it comes. Past twice the backlog, proven newcomers once pushed out handshakes
// the server had just answered, whose clients counted them done and were then left with a
// connection the server had forgotten. Now they wait for places, and every client gets in
// within the handshake timeout with a connection the server holds.
TEST_F(Flood, AStormOfClientsPastTwiceTheBacklogAllGetIn) {
  using namespace std::chrono_literals;
  clock_ = &manual_clock_;
  constexpr std::size_t BACKLOG = 4;
  constexpr std::size_t CLIENTS = 10 * BACKLOG;
  EndpointConfig config = config_for({std::string(FAKE_PROTOCOL)}, {});
  config.backlog = BACKLOG;
  auto bound = try_bind(SERVER_AT, std::move(config));
  ASSERT_TRUE(bound) << bound.error().chain_text();
  server_ = std::move(*bound);

  auto accepted = std::make_shared<std::vector<Connection>>();
  testing::spawn(io_.get_executor(),
                 testing::accept_each(*server_, [accepted](Connection connection) {
                   accepted->push_back(std::move(connection));
                 }));

  auto dialled = std::make_shared<std::vector<Dialled>>(CLIENTS);
  std::vector<Endpoint> clients;
  for (std::size_t i = 0; i < CLIENTS; ++i) {
    dial_server({base::Ipv4Address{{10, 0, 3, static_cast<std::uint8_t>(i + 1)}}, 7000}, clients,
                dialled, i);
  }
  const base::Clock::time_point start = manual_clock_.now();
  auto all_dialled = [&] {
    return std::ranges::all_of(*dialled,
                               [](const Dialled& d) { return d.connection || d.failure; });
  };
  while ((accepted->size() < CLIENTS || !all_dialled()) &&
         manual_clock_.now() - start < TransportSettings{}.handshake_timeout) {
    manual_clock_.advance(10ms);
    settle(io_);
  }
  EXPECT_EQ(accepted->size(), CLIENTS);
  // A while later, every connection is still open at both ends.
  const base::Clock::time_point later = manual_clock_.now() + 2s;
  while (manual_clock_.now() < later) {
    manual_clock_.advance(10ms);
    settle(io_);
  }
  for (std::size_t i = 0; i < CLIENTS; ++i) {
    SCOPED_TRACE(i);
    const Dialled& d = (*dialled)[i];
    EXPECT_FALSE(d.failure) << d.failure->chain_text();
    ASSERT_TRUE(d.connection);
    EXPECT_FALSE(d.connection->close_reason());
  }
  for (const Connection& connection : *accepted) {
    EXPECT_FALSE(connection.close_reason());
  }

  accepted->clear();
  dialled->clear();
  for (Endpoint& client : clients) {
    testing::run_in_clock_time(io_, manual_clock_, client.close());
  }
  testing::run_in_clock_time(io_, manual_clock_, server_->close());
  server_.reset();
}

} // namespace
} // namespace quorvel::transport
