/*
 * Checks which path a connection uses, relay or direct, as the link between its ends is opened and
 * cut, and how long relay sessions last. The fixture starts one relay; each test sets the link,
 * binds both ends with bind_both and runs a scenario coroutine under run_in_clock_time. A scenario
 * waits for the relay sessions it needs, connects, and reads the path each end reports through
 * current_paths. Three of the four tests also send a stream and check that it arrives intact.
 * Teardown closes the endpoints while the relay still runs, and the relay after them.
 */
#include "endpoint/relay_sessions.h"
#include "fake_endpoints.h"
#include "stream_pattern.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/lookup/memory_lookup.h"
#include "quorvel/transport/relay/relay_map.h"

#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/fake_network.h"
#include "quorvel/transport/testing/relay_support.h"
#include "quorvel/transport/testing/run.h"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

// Connections through a relay on loopback TCP between endpoints on the in-memory network,
// whose direct link the test opens and cuts; one manual clock drives both.
namespace quorvel::transport {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using checks::CLIENT_AT;
using checks::SERVER_AT;
using testing::LinkConditions;
using testing::relays_in;

constexpr LinkConditions FAST{.delay = 2ms};
// A drop of 1.0 loses every datagram, so a cut link gives the ends no error: they can only notice
// that answers stop.
constexpr LinkConditions CUT{.drop = 1.0, .delay = 2ms};

// Waits until the endpoint's session with `relay` is up: it is then its home relay.
asio::awaitable<void> wait_session(Endpoint endpoint, RelayUrl relay) {
  TransportAddresses seen = co_await endpoint.addresses();
  // The check comes before the first wait, so a session that is already up returns at once. The
  // whole list is compared: an endpoint that names a second relay as well keeps this waiting.
  while (relays_in(seen) != std::vector<RelayUrl>{relay}) {
    auto next = co_await endpoint.addresses_changed(seen);
    CO_ASSERT_OK(next);
    seen = std::move(*next);
  }
}

// Public: the scenarios are coroutines that reach the fixture through a pointer.
class RelayWays : public checks::FakeEndpoints {
public:
  using checks::FakeEndpoints::manual_clock_;

  // The clock is handed to the network and the relay before any endpoint exists, and the relay
  // starts here because bind_both takes its URL and resolver from relay_.
  void SetUp() override {
    clock_ = &manual_clock_;
    network_->use_clock(io_.get_executor(), manual_clock_);
    RelayServerConfig config;
    config.clock = &manual_clock_;
    auto relay = testing::start_test_relay(io_.get_executor(), std::move(config));
    ASSERT_TRUE(relay) << relay.error().chain_text();
    relay_ = std::move(*relay);
  }

  // The order matters: the endpoints close first, in clock time and with the relay still there to
  // carry their last packets, and only then does the relay shut down. A test whose bind failed has
  // no endpoints to close and skips that step.
  void TearDown() override {
    if (server_ && client_) {
      testing::run_in_clock_time(io_, manual_clock_, close_both(*server_, *client_));
    }
    testing::run(io_, [](RelayServer& server) -> asio::awaitable<void> {
      (void)co_await server.shutdown();
    }(*relay_->server));
    // Datagrams still under way are dropped before the drain, so that they do not count as work
    // left behind.
    network_->discard_in_flight();
    EXPECT_TRUE(testing::drain(io_)) << "work left behind after the endpoints and relay closed";
  }

  // A link has one direction, so opening or cutting the way between two addresses takes two calls.
  // Tests call this before binding, and also in the middle of a connection.
  void set_both(const sys::SocketAddress& a, const sys::SocketAddress& b,
                const LinkConditions& conditions) {
    network_->set_link(a, b, conditions);
    network_->set_link(b, a, conditions);
  }

  // With Empty the client's relays stay as config_for left them, and a `client_map` given along
  // with it is ignored.
  enum class ClientMap { WithTheRelay, Empty };

  // The server with the relay in its map, the client as `map` says; the client finds the
  // server through `lookup`.
  // `client_map` and `server_map`, when given, are the maps the ends follow.
  void bind_both(std::shared_ptr<MemoryLookup> lookup = nullptr,
                 ClientMap map = ClientMap::WithTheRelay, TransportSettings settings = {},
                 std::optional<RelayMap> client_map = std::nullopt,
                 std::optional<RelayMap> server_map = std::nullopt) {
    // Only the server is given a protocol; the client names its protocols when it dials.
    EndpointConfig server = config_for({std::string(checks::FAKE_PROTOCOL)}, settings);
    // A given map is copied into the config, yet a test changes it later through its own copy and
    // expects the endpoint to follow: copies of a RelayMap have to share their contents.
    server.relays = server_map ? *server_map : RelayMap({relay_config(relay_->url)});
    server.resolver = relay_->client_config.resolver;
    EndpointConfig client = config_for({}, settings);
    if (map == ClientMap::WithTheRelay) {
      client.relays = client_map ? *client_map : RelayMap({relay_config(relay_->url)});
    }
    // Set even when the client's map is empty, since it may still have to reach the relay when a
    // peer's address names it.
    client.resolver = relay_->client_config.resolver;
    if (lookup) {
      client.lookups.push_back(lookup);
    }
    auto bound_server = try_bind(SERVER_AT, std::move(server));
    auto bound_client = try_bind(CLIENT_AT, std::move(client));
    // Both binds are tried before either result is kept, so server_ and client_ are set together
    // or not at all, which is what TearDown tests for.
    ASSERT_TRUE(bound_server && bound_client);
    server_ = std::move(*bound_server);
    client_ = std::move(*bound_client);
  }

  std::optional<testing::TestRelay> relay_;
};

// A connection's current path on each side.
struct Current {
  // Held by value: current_path() gives a pointer, and the stats it is read from are locals of
  // current_paths that end with it.
  PathStats client;
  PathStats server;
};

// The two ends are asked one after the other, so this is not a single instant. If either end has
// no current path the result is empty, and callers check for that before reading a side.
asio::awaitable<std::optional<Current>> current_paths(const testing::ConnectedPair& pair) {
  ConnectionStats client = co_await pair.client.stats();
  ConnectionStats server = co_await pair.server.stats();
  if (client.current_path() == nullptr || server.current_path() == nullptr) {
    co_return std::nullopt;
  }
  co_return Current{*client.current_path(), *server.current_path()};
}

asio::awaitable<base::Result<testing::ConnectedPair>> accept_one(Endpoint server) {
  auto incoming = co_await server.accept();
  if (!incoming) {
    co_return incoming.error();
  }
  auto accepted = co_await incoming->established();
  if (!accepted) {
    co_return accepted.error();
  }
  // The accepted connection fills both halves only to fit the type; callers use `server` alone.
  co_return testing::ConnectedPair{*accepted, *accepted};
}

// Connects `client` to `server` given only the relay, and takes the server's side.
asio::awaitable<base::Result<testing::ConnectedPair>>
connect_through(Endpoint client, Endpoint server, RelayUrl relay) {
  TransportAddresses through_relay{std::move(relay)};
  std::vector<std::string> protocols{std::string(checks::FAKE_PROTOCOL)};
  // The dial runs to its end before the server accepts, so a failed dial returns without leaving
  // an accept waiting.
  auto dialled = co_await client.connect(server.id(), through_relay, protocols);
  if (!dialled) {
    co_return dialled.error();
  }
  auto accepted = co_await accept_one(server);
  if (!accepted) {
    co_return accepted.error();
  }
  co_return testing::ConnectedPair{*dialled, accepted->server};
}

TEST_F(RelayWays, ByIdAloneThroughTheRelayWhenNoDirectWayAnswers) {
  // Cut before the endpoints are bound, so that no datagram ever crosses directly.
  set_both(CLIENT_AT, SERVER_AT, CUT);
  auto lookup = std::make_shared<MemoryLookup>();
  bind_both(lookup);
  // The lookup knows the server's relay and its address, which the cut link never reaches.
  lookup->add(server_->id(), {relay_->url, SERVER_AT});
  auto scenario = [](Endpoint server, Endpoint client, RelayUrl relay,
                     base::ManualClock& clock) -> asio::awaitable<void> {
    // Only the server's session is waited for: the client can reach it through the relay only once
    // it is there.
    co_await wait_session(server, relay);
    std::vector<std::string> protocols{std::string(checks::FAKE_PROTOCOL)};
    auto dialled = co_await client.connect(server.id(), protocols);
    CO_ASSERT_OK(dialled);
    auto accepted = co_await accept_one(server);
    CO_ASSERT_OK(accepted);
    testing::ConnectedPair pair{*dialled, accepted->server};

    constexpr std::uint64_t SIZE = 1ULL << 20;
    auto stream = co_await pair.client.open_uni();
    CO_ASSERT_OK(stream);
    // Spawned, not awaited: a QUIC peer learns of a stream from its first frame, so the sender
    // must be running while accept_uni waits, and go on while the bytes (1 << 20, or 1048576) are
    // read.
    testing::spawn(co_await asio::this_coro::executor, checks::send_paced(*stream, clock, SIZE));
    auto incoming = co_await pair.server.accept_uni();
    CO_ASSERT_OK(incoming);
    co_await checks::receive_intact(*incoming, SIZE);

    // Read after the transfer, when both ends have received packets: the server the data, the
    // client its acknowledgements.
    auto now_on = co_await current_paths(pair);
    CO_ASSERT_TRUE(now_on.has_value());
    for (const auto& [side, path] :
         {std::pair{"client", now_on->client}, std::pair{"server", now_on->server}}) {
      SCOPED_TRACE(side);
      EXPECT_EQ(path.kind, PathKind::Relay);
      EXPECT_EQ(path.relay, relay);
      EXPECT_TRUE(path.answering);
      EXPECT_GT(path.rx_packets, 0u);
    }
    // The direct address was tried all along and never answered.
    ConnectionStats client_stats = co_await pair.client.stats();
    // Looked up by remote address, as the current path is the relay's. Pings sent with no pong
    // received tell a way that was tried and stayed silent from one that was never tried.
    auto direct = std::ranges::find(client_stats.paths, SERVER_AT, &PathStats::remote);
    CO_ASSERT_TRUE(direct != client_stats.paths.end());
    EXPECT_EQ(direct->kind, PathKind::Direct);
    EXPECT_FALSE(direct->relay.has_value());
    EXPECT_GT(direct->pings_sent, 0u);
    EXPECT_EQ(direct->pongs_received, 0u);
  };
  testing::run_in_clock_time(io_, manual_clock_,
                             scenario(*server_, *client_, relay_->url, manual_clock_));
}

TEST_F(RelayWays, HolePunchingMovesDirectAndACutSendsItBackThroughTheRelayWithoutLoss) {
  set_both(CLIENT_AT, SERVER_AT, FAST);
  bind_both();
  auto scenario = [](Endpoint server, Endpoint client, RelayUrl relay,
                     RelayWays* test) -> asio::awaitable<void> {
    base::ManualClock& clock = test->manual_clock_;
    co_await wait_session(server, relay);
    co_await wait_session(client, relay);
    // Only the relay is given: the server's address comes to the client in its call-me.
    auto connected = co_await connect_through(client, server, relay);
    CO_ASSERT_OK(connected);
    testing::ConnectedPair pair = *connected;
    // Read straight after connecting, before any wait on the clock that would give hole punching
    // time to finish.
    auto start = co_await current_paths(pair);
    CO_ASSERT_TRUE(start.has_value());
    EXPECT_EQ(start->client.kind, PathKind::Relay);

    constexpr std::uint64_t SIZE = 3ULL << 20;
    auto stream = co_await pair.client.open_uni();
    CO_ASSERT_OK(stream);
    auto executor = co_await asio::this_coro::executor;
    testing::spawn(executor, checks::send_paced(*stream, clock, SIZE));
    auto incoming = co_await pair.server.accept_uni();
    CO_ASSERT_OK(incoming);
    bool received = false;
    // `done` refers to a flag in the scenario's own frame, so the scenario must not end before the
    // receiver does; the loop at its end waits for that.
    auto receiver = [](RecvStream in, std::uint64_t size, bool& done) -> asio::awaitable<void> {
      co_await checks::receive_intact(std::move(in), size);
      done = true;
    };
    testing::spawn(executor, receiver(*incoming, SIZE, received));

    (void)co_await clock.wait_for(5s);
    auto direct = co_await current_paths(pair);
    CO_ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(direct->client.kind, PathKind::Direct);
    EXPECT_EQ(direct->client.remote, SERVER_AT);
    // Two link delays and the granularity of the test's clock steps.
    EXPECT_GE(direct->client.rtt, 4ms);
    EXPECT_LT(direct->client.rtt, 8ms);
    EXPECT_EQ(direct->server.kind, PathKind::Direct);
    EXPECT_EQ(direct->server.remote, CLIENT_AT);

    // Both directions go at once while the connection is on the direct path. The wait that follows
    // gives each end time to miss the answers and fall back.
    test->set_both(CLIENT_AT, SERVER_AT, CUT);
    (void)co_await clock.wait_for(10s);
    auto back = co_await current_paths(pair);
    CO_ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->client.kind, PathKind::Relay);
    EXPECT_EQ(back->client.relay, relay);
    EXPECT_EQ(back->server.kind, PathKind::Relay);

    // The stream may still be arriving after the path checks. Waiting in steps of clock time lets
    // the sender and receiver go on, where a plain loop would hold them up.
    while (!received) {
      (void)co_await clock.wait_for(100ms);
    }
    // No close reason means that the same connection lived through both moves, not that a new one
    // took its place.
    EXPECT_FALSE(pair.client.close_reason());
  };
  testing::run_in_clock_time(io_, manual_clock_, scenario(*server_, *client_, relay_->url, this));
}

TEST_F(RelayWays, ADirectConnectionOutlivesItsRelayLeavingTheMaps) {
  set_both(CLIENT_AT, SERVER_AT, FAST);
  // One map for each end, kept by the test so that it can take the relay out of both while they
  // run.
  RelayMap client_map({relay_config(relay_->url)});
  RelayMap server_map({relay_config(relay_->url)});
  bind_both(nullptr, ClientMap::WithTheRelay, {}, client_map, server_map);
  auto scenario = [](Endpoint server, Endpoint client, RelayUrl relay, RelayMap client_map,
                     RelayMap server_map, base::ManualClock& clock) -> asio::awaitable<void> {
    co_await wait_session(server, relay);
    co_await wait_session(client, relay);
    auto connected = co_await connect_through(client, server, relay);
    CO_ASSERT_OK(connected);
    testing::ConnectedPair pair = *connected;
    (void)co_await clock.wait_for(5s);
    auto direct = co_await current_paths(pair);
    CO_ASSERT_TRUE(direct.has_value());
    // The rest makes sense only from here: a connection still on the relay would lose its one
    // working path when the maps are emptied.
    CO_ASSERT_TRUE(direct->client.kind == PathKind::Direct);

    // Both sessions end under the connection, which keeps its relay ways but no longer
    // reaches anyone through them.
    client_map.remove(relay);
    server_map.remove(relay);
    (void)co_await clock.wait_for(20s);
    // Sent only after the 20 seconds without the relay, so these 262144 bytes (256 << 10) have to
    // travel by the direct path.
    constexpr std::uint64_t SIZE = 256 << 10;
    auto stream = co_await pair.client.open_uni();
    CO_ASSERT_OK(stream);
    testing::spawn(co_await asio::this_coro::executor, checks::send_paced(*stream, clock, SIZE));
    auto incoming = co_await pair.server.accept_uni();
    CO_ASSERT_OK(incoming);
    co_await checks::receive_intact(*incoming, SIZE);
    auto after = co_await current_paths(pair);
    CO_ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->client.kind, PathKind::Direct);
    EXPECT_EQ(after->server.kind, PathKind::Direct);
    ConnectionStats stats = co_await pair.client.stats();
    // The relay path must still be listed, which shows that it was kept, and must not be
    // answering, which shows that its session is gone.
    auto through = std::ranges::find(stats.paths, PathKind::Relay, &PathStats::kind);
    CO_ASSERT_TRUE(through != stats.paths.end());
    EXPECT_FALSE(through->answering);
    EXPECT_FALSE(pair.client.close_reason());
  };
  testing::run_in_clock_time(
      io_, manual_clock_,
      scenario(*server_, *client_, relay_->url, client_map, server_map, manual_clock_));
}

TEST_F(RelayWays, ARelayOnlyThePeerNamesIsReachedOnDemandAndLeftOnceUnused) {
  // With no direct way the connection has to stay on the relay, which keeps the client's session
  // with it in use.
  set_both(CLIENT_AT, SERVER_AT, CUT);
  // Kept alive while the test waits for longer than the idle timeout.
  TransportSettings settings;
  settings.keep_alive = 5s;
  bind_both(nullptr, ClientMap::Empty, settings);
  auto scenario = [](Endpoint server, Endpoint client, testing::TestRelay& relay,
                     base::ManualClock& clock) -> asio::awaitable<void> {
    // Waiting for the client in the same way would never end: its map is empty, so it gets no home
    // relay.
    co_await wait_session(server, relay.url);
    auto connected = co_await connect_through(client, server, relay.url);
    CO_ASSERT_OK(connected);
    ConnectionStats stats = co_await connected->client.stats();
    CO_ASSERT_TRUE(stats.current_path() != nullptr);
    EXPECT_EQ(stats.current_path()->relay, relay.url);
    // Two clients: the server's home session and the one the client opened for this connection.
    EXPECT_EQ(relay.server->counters().clients, 2u);
    // A session of its own for a connection is no home relay of the client.
    TransportAddresses own = co_await client.addresses();
    EXPECT_TRUE(relays_in(own).empty());

    // In use, the session stays; unused for long enough, it ends.
    (void)co_await clock.wait_for(detail::ON_DEMAND_IDLE * 2);
    EXPECT_EQ(relay.server->counters().clients, 2u);
    connected->client.close(0, "done");
    connected->server.close(0, "done");
    (void)co_await clock.wait_for(detail::ON_DEMAND_IDLE * 2);
    // The one left is the server's home session. The client endpoint is still open here, so the
    // count fell from 2 to 1 because its unused session ended, not because the endpoint closed.
    EXPECT_EQ(relay.server->counters().clients, 1u);
  };
  testing::run_in_clock_time(io_, manual_clock_,
                             scenario(*server_, *client_, *relay_, manual_clock_));
}

} // namespace
} // namespace quorvel::transport
