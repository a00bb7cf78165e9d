#include "fake_endpoints.h"
#include "paths/probe.h"
#include "paths/way.h"
#include "stream_pattern.h"

#include "quorvel/crypto/x25519_of_ed25519.h"
#include "quorvel/transport/endpoint/endpoint.h"

#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/fake_network.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/crypto/random.h"

#include "quorvel/base/clock.h"

#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

// The ways under a connection's one QUIC path on the in-memory network: two addresses of the
// server, one slow and one fast, that the test opens and cuts while streams run.
namespace quorvel::transport {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using checks::CLIENT_AT;
using checks::receive_intact;
using checks::send_paced;
using testing::LinkConditions;

const sys::SocketAddress SLOW_AT = *sys::SocketAddress::parse("10.0.0.1:7000");
const sys::SocketAddress FAST_AT = *sys::SocketAddress::parse("10.0.1.1:7000");
const sys::SocketAddress ATTACKER_AT = *sys::SocketAddress::parse("10.0.9.9:7000");

constexpr LinkConditions SLOW{.delay = 20ms};
constexpr LinkConditions FAST{.delay = 2ms};
constexpr LinkConditions CUT{.drop = 1.0, .delay = 2ms};

// Public: the scenarios are coroutines that reach the fixture through a pointer.
class ConnectionWays : public checks::FakeEndpoints {
public:
  using checks::FakeEndpoints::manual_clock_;
  using checks::FakeEndpoints::network_;

  void SetUp() override {
    clock_ = &manual_clock_;
    network_->use_clock(io_.get_executor(), manual_clock_);
    set_both(CLIENT_AT, SLOW_AT, SLOW);
    set_both(CLIENT_AT, FAST_AT, FAST);
    server_ = bind_with({SLOW_AT, FAST_AT}, {std::string(checks::FAKE_PROTOCOL)}, server_seed_);
  }
  void bind_client(std::vector<sys::SocketAddress> at = {CLIENT_AT}) {
    client_ = bind_with(std::move(at), {}, client_seed_);
  }

  void set_both(const sys::SocketAddress& a, const sys::SocketAddress& b,
                const LinkConditions& conditions) {
    network_->set_link(a, b, conditions);
    network_->set_link(b, a, conditions);
  }

  using Seed = std::array<std::uint8_t, 32>;
  static Seed random_seed() {
    Seed seed{};
    crypto::random_bytes(seed);
    return seed;
  }
  static SecretKey key_of(const Seed& seed) { return *SecretKey::from_bytes(seed); }

  // The tests keep the seeds of the keys so that they can seal probes as each side would.
  Endpoint bind_with(std::vector<sys::SocketAddress> at, std::vector<std::string> protocols,
                     const Seed& seed) {
    std::vector<std::unique_ptr<PacketSocket>> sockets;
    for (const sys::SocketAddress& address : at) {
      sockets.push_back(network_->bind(io_.get_executor(), address));
    }
    auto endpoint = Endpoint::bind(io_.get_executor(), key_of(seed),
                                   config_for(std::move(protocols), {}), std::move(sockets));
    EXPECT_TRUE(endpoint) << endpoint.error().chain_text();
    return std::move(*endpoint);
  }

  // The probe keys `self` holds for `peer`, and the id of `self`.
  static detail::ProbeKeys keys(const Seed& self, const Seed& peer) {
    SecretKey key = key_of(self);
    auto x25519 = crypto::x25519_secret_of_ed25519(key.ed25519());
    return std::move(
        *detail::ProbeKeys::derive(*x25519, key.public_id(), key_of(peer).public_id()));
  }
  static EndpointId id_of(const Seed& seed) { return key_of(seed).public_id(); }

  Seed server_seed_ = random_seed();
  Seed client_seed_ = random_seed();
};

struct Seen {
  sys::SocketAddress client_remote;
  sys::SocketAddress server_local;
  std::chrono::nanoseconds client_rtt{0};
};

// Where each side sends now.
asio::awaitable<std::optional<Seen>> current_ways(const testing::ConnectedPair& pair) {
  ConnectionStats client = co_await pair.client.stats();
  ConnectionStats server = co_await pair.server.stats();
  if (client.current_path() == nullptr || server.current_path() == nullptr) {
    co_return std::nullopt;
  }
  co_return Seen{client.current_path()->remote, server.current_path()->local,
                 client.current_path()->rtt};
}

TEST_F(ConnectionWays, MovesToAFasterWayAndBackWhenItStopsAnsweringWithoutLosingStreamData) {
  // The fast way is cut while the connection starts, so it starts on the slow one.
  set_both(CLIENT_AT, FAST_AT, CUT);
  bind_client();
  auto scenario = [](Endpoint server, Endpoint client,
                     ConnectionWays* test) -> asio::awaitable<void> {
    base::ManualClock& clock = test->manual_clock_;
    auto pair = co_await testing::connect_pair(client, server, std::string(checks::FAKE_PROTOCOL));
    CO_ASSERT_OK(pair);
    auto start = co_await current_ways(*pair);
    CO_ASSERT_TRUE(start.has_value());
    EXPECT_EQ(start->client_remote, SLOW_AT);
    EXPECT_EQ(start->server_local, SLOW_AT);

    constexpr std::uint64_t SIZE = 6ULL << 20;
    auto stream = co_await pair->client.open_uni();
    CO_ASSERT_OK(stream);
    auto executor = co_await asio::this_coro::executor;
    testing::spawn(executor, send_paced(*stream, clock, SIZE));
    auto incoming = co_await pair->server.accept_uni();
    CO_ASSERT_OK(incoming);
    bool received = false;
    auto receiver = [](RecvStream in, std::uint64_t size, bool& done) -> asio::awaitable<void> {
      co_await receive_intact(std::move(in), size);
      done = true;
    };
    testing::spawn(executor, receiver(*incoming, SIZE, received));

    (void)co_await clock.wait_for(5s);
    test->set_both(CLIENT_AT, FAST_AT, FAST);
    (void)co_await clock.wait_for(10s);
    auto moved = co_await current_ways(*pair);
    CO_ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->client_remote, FAST_AT);
    EXPECT_EQ(moved->server_local, FAST_AT);
    // Two link delays and the granularity of the test's clock steps.
    EXPECT_GE(moved->client_rtt, 4ms);
    EXPECT_LT(moved->client_rtt, 8ms);

    test->set_both(CLIENT_AT, FAST_AT, CUT);
    (void)co_await clock.wait_for(10s);
    auto back = co_await current_ways(*pair);
    CO_ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->client_remote, SLOW_AT);
    EXPECT_EQ(back->server_local, SLOW_AT);
    EXPECT_GE(back->client_rtt, 40ms);

    ConnectionStats stats = co_await pair->client.stats();
    CO_ASSERT_TRUE(stats.paths.size() == 2u);
    for (const PathStats& path : stats.paths) {
      SCOPED_TRACE(path.remote.to_string());
      EXPECT_GT(path.tx_packets, 0u);
      EXPECT_GT(path.rx_packets, 0u);
      EXPECT_GT(path.pongs_received, 0u);
      EXPECT_EQ(path.answering, path.remote == SLOW_AT);
    }
    EXPECT_GT(stats.paths[1].pings_sent, stats.paths[1].pongs_received);

    while (!received) {
      (void)co_await clock.wait_for(100ms);
    }
    EXPECT_FALSE(pair->client.close_reason());
  };
  testing::run_in_clock_time(io_, manual_clock_, scenario(*server_, *client_, this));
}

TEST_F(ConnectionWays, ANetworkChangeMovesToAWayThatAnswersAgainWithoutWaitingForItsQuietPing) {
  set_both(CLIENT_AT, FAST_AT, CUT);
  bind_client();
  auto scenario = [](Endpoint server, Endpoint client,
                     ConnectionWays* test) -> asio::awaitable<void> {
    base::ManualClock& clock = test->manual_clock_;
    auto pair = co_await testing::connect_pair(client, server, std::string(checks::FAKE_PROTOCOL));
    CO_ASSERT_OK(pair);
    // Long enough for the fast way to be pinged only every 15 s on both sides, short of the
    // connection's idle limit.
    (void)co_await clock.wait_for(20s);
    auto quiet = co_await current_ways(*pair);
    CO_ASSERT_TRUE(quiet.has_value());
    EXPECT_EQ(quiet->client_remote, SLOW_AT);
    test->set_both(CLIENT_AT, FAST_AT, FAST);
    co_await client.network_changed();
    (void)co_await clock.wait_for(300ms);
    auto moved = co_await current_ways(*pair);
    CO_ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->client_remote, FAST_AT);
    EXPECT_FALSE(pair->client.close_reason());

    // A closed endpoint takes the signal and does nothing with it.
    co_await client.close();
    co_await client.network_changed();
  };
  testing::run_in_clock_time(io_, manual_clock_, scenario(*server_, *client_, this));
}

// Both ends probe both ways at once from the start, each answering the other's pings: neither
// pings a way faster than its pace, and on links that lose nothing every ping gets its pong
// counted, the first ones too.
TEST_F(ConnectionWays, BothEndsPingEachWayAtTheirPaceAndCountEveryPong) {
  bind_client();
  auto scenario = [](Endpoint server, Endpoint client,
                     ConnectionWays* test) -> asio::awaitable<void> {
    base::ManualClock& clock = test->manual_clock_;
    auto pair = co_await testing::connect_pair(client, server, std::string(checks::FAKE_PROTOCOL));
    CO_ASSERT_OK(pair);
    // Short of the connection's idle limit; the last pings' pongs are back by the end.
    constexpr auto TIME = 21s;
    (void)co_await clock.wait_for(TIME);
    const std::pair<const char*, Connection*> ends[] = {{"client", &pair->client},
                                                        {"server", &pair->server}};
    for (const auto& [name, connection] : ends) {
      SCOPED_TRACE(name);
      ConnectionStats stats = co_await connection->stats();
      EXPECT_EQ(stats.paths.size(), 2u);
      for (const PathStats& path : stats.paths) {
        SCOPED_TRACE(path.remote.to_string());
        EXPECT_GT(path.pings_sent, 0u);
        EXPECT_LE(path.pings_sent, TIME / detail::PING_EVERY + 1);
        EXPECT_EQ(path.pongs_received, path.pings_sent);
      }
    }
    EXPECT_FALSE(pair->client.close_reason());
  };
  testing::run_in_clock_time(io_, manual_clock_, scenario(*server_, *client_, this));
}

// A device keeps two connections to one peer (a control plane's two services), whose probes
// carry the same sender and keys: the second one probes as the first, and goes on after the
// first one is gone.
TEST_F(ConnectionWays, ASecondConnectionToTheSamePeerProbesAndOutlivesTheFirst) {
  bind_client();
  auto scenario = [](Endpoint server, Endpoint client,
                     ConnectionWays* test) -> asio::awaitable<void> {
    base::ManualClock& clock = test->manual_clock_;
    auto first = co_await testing::connect_pair(client, server, std::string(checks::FAKE_PROTOCOL));
    CO_ASSERT_OK(first);
    auto second =
        co_await testing::connect_pair(client, server, std::string(checks::FAKE_PROTOCOL));
    CO_ASSERT_OK(second);
    (void)co_await clock.wait_for(5s);
    first->client.close(0, "done");
    const std::pair<const char*, Connection*> ends[] = {{"client", &second->client},
                                                        {"server", &second->server}};
    std::vector<std::uint64_t> pings_at_close;
    for (const auto& [name, connection] : ends) {
      ConnectionStats stats = co_await connection->stats();
      for (const PathStats& path : stats.paths) {
        pings_at_close.push_back(path.pings_sent);
      }
    }
    // Past the closing period of the first connection; the last pings' pongs are back by the
    // end.
    (void)co_await clock.wait_for(16s);
    std::size_t at = 0;
    for (const auto& [name, connection] : ends) {
      SCOPED_TRACE(name);
      ConnectionStats stats = co_await connection->stats();
      EXPECT_EQ(stats.paths.size(), 2u);
      for (const PathStats& path : stats.paths) {
        SCOPED_TRACE(path.remote.to_string());
        CO_ASSERT_TRUE(at < pings_at_close.size());
        EXPECT_GT(path.pings_sent, pings_at_close[at++]);
        EXPECT_EQ(path.pongs_received, path.pings_sent);
      }
    }
    EXPECT_TRUE(first->client.close_reason());
    EXPECT_FALSE(second->client.close_reason());
  };
  testing::run_in_clock_time(io_, manual_clock_, scenario(*server_, *client_, this));
}

TEST_F(ConnectionWays, AForgedOrReplayedProbeCannotRedirectAConnection) {
  // An attacker with a socket of its own and no delay at all: a way it could make the
  // connection take would win on round trip.
  bind_client();
  auto attacker = network_->bind(io_.get_executor(), ATTACKER_AT);
  std::vector<std::pair<sys::SocketAddress, base::Bytes>> captured;
  network_->observe(
      [&](const sys::SocketAddress& from, const sys::SocketAddress&, base::ByteView data) {
        if (detail::is_probe(data) && captured.size() < 64) {
          captured.emplace_back(from, base::Bytes(data.begin(), data.end()));
        }
      });
  auto scenario = [](Endpoint server, Endpoint client, ConnectionWays* test,
                     std::vector<std::pair<sys::SocketAddress, base::Bytes>>* captured)
      -> asio::awaitable<void> {
    base::ManualClock& clock = test->manual_clock_;
    auto pair = co_await testing::connect_pair(client, server, std::string(checks::FAKE_PROTOCOL));
    CO_ASSERT_OK(pair);
    (void)co_await clock.wait_for(5s);
    auto settled = co_await current_ways(*pair);
    CO_ASSERT_TRUE(settled.has_value());
    CO_ASSERT_TRUE(settled->client_remote == FAST_AT);

    // Forged: sealed with keys of the attacker's own, claiming to be either side.
    Seed attacker = random_seed();
    const detail::ProbeMessage forged[] = {
        detail::Pong{detail::ProbeTx{1}, CLIENT_AT},
        detail::Ping{detail::ProbeTx{2}},
        detail::CallMe{{ATTACKER_AT}},
    };
    for (const detail::ProbeMessage& message : forged) {
      auto as_client = detail::seal_probe(keys(attacker, test->server_seed_),
                                          id_of(test->client_seed_), message);
      auto as_server = detail::seal_probe(keys(attacker, test->client_seed_),
                                          id_of(test->server_seed_), message);
      test->network_->inject(ATTACKER_AT, FAST_AT, *as_client);
      test->network_->inject(ATTACKER_AT, CLIENT_AT, *as_server);
    }
    // Replayed: every real probe seen so far, from the attacker's address and from where it
    // first came.
    std::vector<std::pair<sys::SocketAddress, base::Bytes>> replays = *captured;
    for (const auto& [from, datagram] : replays) {
      test->network_->inject(ATTACKER_AT, CLIENT_AT, datagram);
      test->network_->inject(ATTACKER_AT, FAST_AT, datagram);
      test->network_->inject(from, from == CLIENT_AT ? FAST_AT : CLIENT_AT, datagram);
    }
    (void)co_await clock.wait_for(20s);

    auto after = co_await current_ways(*pair);
    CO_ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->client_remote, FAST_AT);
    EXPECT_EQ(after->server_local, FAST_AT);
    for (const Connection& side : {pair->client, pair->server}) {
      ConnectionStats stats = co_await side.stats();
      for (const PathStats& path : stats.paths) {
        if (path.remote == ATTACKER_AT) {
          // A replayed ping makes the attacker's address worth a ping, never more.
          EXPECT_FALSE(path.selected);
          EXPECT_FALSE(path.answering);
          EXPECT_EQ(path.pongs_received, 0u);
        }
      }
    }
  };
  testing::run_in_clock_time(io_, manual_clock_, scenario(*server_, *client_, this, &captured));
  network_->observe(nullptr);
}

TEST_F(ConnectionWays, ACallMeMessageStartsProbingTheAddressesItNames) {
  // The client dials the slow address alone, so neither side probes: one way each. A call-me
  // message from the client (as it would come through a relay) names a second address of the
  // client, which sits behind a faster link.
  const sys::SocketAddress client_fast = *sys::SocketAddress::parse("10.0.2.2:7000");
  bind_client({CLIENT_AT, client_fast});
  set_both(client_fast, SLOW_AT, FAST);
  auto scenario = [](Endpoint server, Endpoint client, ConnectionWays* test,
                     sys::SocketAddress client_fast) -> asio::awaitable<void> {
    base::ManualClock& clock = test->manual_clock_;
    // Named: g++ 12 cannot take a braced list in a co_await expression.
    std::vector<std::string> protocols{std::string(checks::FAKE_PROTOCOL)};
    std::vector<sys::SocketAddress> addresses{SLOW_AT};
    auto dialled = co_await client.connect(server.id(), addresses, protocols);
    CO_ASSERT_OK(dialled);
    auto incoming = co_await server.accept();
    CO_ASSERT_OK(incoming);
    auto accepted = co_await incoming->established();
    CO_ASSERT_OK(accepted);
    testing::ConnectedPair pair{*dialled, *accepted};
    (void)co_await clock.wait_for(5s);
    ConnectionStats before = co_await pair.server.stats();
    EXPECT_EQ(before.paths.size(), 1u);
    EXPECT_EQ(before.paths[0].pings_sent, 0u);

    auto call =
        detail::seal_probe(keys(test->client_seed_, test->server_seed_), id_of(test->client_seed_),
                           detail::CallMe{{client_fast, ATTACKER_AT}});
    test->network_->inject(ATTACKER_AT, SLOW_AT, *call);
    (void)co_await clock.wait_for(5s);
    auto now_on = co_await current_ways(pair);
    CO_ASSERT_TRUE(now_on.has_value());
    ConnectionStats server_stats = co_await pair.server.stats();
    const PathStats* current = server_stats.current_path();
    CO_ASSERT_TRUE(current != nullptr);
    EXPECT_EQ(current->remote, client_fast);
    ConnectionStats client_stats = co_await pair.client.stats();
    CO_ASSERT_TRUE(client_stats.current_path() != nullptr);
    EXPECT_EQ(client_stats.current_path()->local, client_fast);
  };
  testing::run_in_clock_time(io_, manual_clock_, scenario(*server_, *client_, this, client_fast));
}

} // namespace
} // namespace quorvel::transport
