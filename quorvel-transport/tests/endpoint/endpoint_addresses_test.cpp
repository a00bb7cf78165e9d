/*
 * Checks which addresses an endpoint reports and publishes as its own, and that it can connect to
 * a peer from an id alone. All tests but one bind to a fake network, where a translated client
 * address plays the part of a NAT; that one binds a real socket. The scenarios are coroutines that
 * take endpoint handles by value, and the test bodies then check what was recorded or returned.
 * Lookups go in through the config: the two defined here fail or record, and a memory lookup gives
 * the answers.
 */
#include "fake_endpoints.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/lookup/memory_lookup.h"

#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/fake_network.h"
#include "quorvel/transport/testing/run.h"

#include <gtest/gtest.h>

// The endpoint's own addresses, and connecting by endpoint id through its lookups.
namespace quorvel::transport {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using checks::CLIENT_AT;
using checks::SERVER_AT;

const sys::SocketAddress SECOND_SERVER_AT = *sys::SocketAddress::parse("10.0.1.1:7000");
// Where the client's packets appear to come from, behind its NAT.
const sys::SocketAddress CLIENT_OUTSIDE = *sys::SocketAddress::parse("198.51.100.7:40000");

class EndpointAddresses : public checks::FakeEndpoints {
public:
  using checks::FakeEndpoints::manual_clock_;

  // Binds one fake socket for each address and hands them all to a single endpoint. The key is new
  // each time, so tests compare with id() rather than with a constant.
  Endpoint bind_at(std::vector<sys::SocketAddress> at, EndpointConfig config) {
    std::vector<std::unique_ptr<PacketSocket>> sockets;
    for (const sys::SocketAddress& address : at) {
      sockets.push_back(network_->bind(io_.get_executor(), address));
    }
    auto endpoint = Endpoint::bind(io_.get_executor(), *SecretKey::generate(), std::move(config),
                                   std::move(sockets));
    EXPECT_TRUE(endpoint) << endpoint.error().chain_text();
    return std::move(*endpoint);
  }
};

// A lookup that cannot answer.
class BrokenLookup final : public AddressLookup {
public:
  asio::awaitable<base::Result<TransportAddresses>> resolve(EndpointId) override {
    // This text comes back in the error of a failed connect, behind the name that describe()
    // gives.
    co_return base::Error("the service did not answer in time", base::ErrorKind::TimedOut);
  }
  asio::awaitable<base::Result<void>> publish(const SecretKey&, TransportAddresses) override {
    co_return base::ok();
  }
  std::string_view describe() const override { return "broken"; }
};

// A lookup that keeps what it is asked to publish.
class RecordingLookup final : public AddressLookup {
public:
  asio::awaitable<base::Result<TransportAddresses>> resolve(EndpointId) override {
    co_return TransportAddresses{};
  }
  asio::awaitable<base::Result<void>> publish(const SecretKey& key,
                                              TransportAddresses addresses) override {
    // Appended and never merged, so a repeated publish or a wrong order shows in the list.
    published.emplace_back(key.public_id(), std::move(addresses));
    co_return base::ok();
  }
  std::string_view describe() const override { return "recording"; }

  std::vector<std::pair<EndpointId, TransportAddresses>> published;
};

TEST_F(EndpointAddresses, LearnsWhereItsPacketsComeFromThroughThePeersAnswersAndPublishesIt) {
  clock_ = &manual_clock_;
  network_->translate(CLIENT_AT, CLIENT_OUTSIDE);
  server_ =
      bind_at({SERVER_AT, SECOND_SERVER_AT}, config_for({std::string(checks::FAKE_PROTOCOL)}, {}));
  auto recorder = std::make_shared<RecordingLookup>();
  EndpointConfig client_config = config_for({}, {});
  client_config.lookups = {recorder};
  client_ = bind_at({CLIENT_AT}, client_config);
  auto scenario = [](Endpoint server, Endpoint client) -> asio::awaitable<void> {
    // Named sets: g++ 12 cannot take a braced list in a coroutine's expressions.
    TransportAddresses bound;
    bound.insert(CLIENT_AT);
    TransportAddresses learnt = bound;
    learnt.insert(CLIENT_OUTSIDE);
    TransportAddresses server_bound;
    server_bound.insert(SERVER_AT);
    server_bound.insert(SECOND_SERVER_AT);
    // Nothing has been sent yet, so only the bound address is known; the outside one has to come
    // from a peer.
    TransportAddresses before = co_await client.addresses();
    EXPECT_EQ(before, bound);
    // Two addresses of the server, so that the connection probes them.
    auto pair = co_await testing::connect_pair(client, server, std::string(checks::FAKE_PROTOCOL));
    CO_ASSERT_OK(pair);
    // Completes once the set differs from before, also when the change came while the pair was
    // still connecting, so nothing is missed between the two calls.
    auto changed = co_await client.addresses_changed(before);
    CO_ASSERT_OK(changed);
    EXPECT_EQ(*changed, learnt);
    TransportAddresses now = co_await client.addresses();
    EXPECT_EQ(now, *changed);
    // The server is reached as it is bound: its peer saw nothing new.
    TransportAddresses server_own = co_await server.addresses();
    EXPECT_EQ(server_own, server_bound);
  };
  testing::run_in_clock_time(io_, manual_clock_, scenario(*server_, *client_));
  TransportAddresses bound;
  bound.insert(CLIENT_AT);
  TransportAddresses learnt = bound;
  learnt.insert(CLIENT_OUTSIDE);
  // Exactly two entries in this order: {CLIENT_AT} from binding, then {CLIENT_AT, CLIENT_OUTSIDE}
  // once learnt. Publishing the same set again would fail the comparison.
  const std::vector<std::pair<EndpointId, TransportAddresses>> want = {{client_->id(), bound},
                                                                       {client_->id(), learnt}};
  EXPECT_EQ(recorder->published, want);
}

TEST_F(EndpointAddresses, AWatcherThatWaitsAgainAndAgainSeesEachChangeOnce) {
  clock_ = &manual_clock_;
  network_->translate(CLIENT_AT, CLIENT_OUTSIDE);
  server_ =
      bind_at({SERVER_AT, SECOND_SERVER_AT}, config_for({std::string(checks::FAKE_PROTOCOL)}, {}));
  client_ = bind_at({CLIENT_AT}, config_for({}, {}));
  auto watcher = [](Endpoint client,
                    std::vector<TransportAddresses>* seen) -> asio::awaitable<void> {
    TransportAddresses last = co_await client.addresses();
    seen->push_back(last);
    for (;;) {
      // Waits against the last set it recorded, not a freshly read one: a change that falls
      // between two rounds is then still reported, and one already recorded does not end the wait
      // again.
      auto changed = co_await client.addresses_changed(last);
      if (!changed) {
        co_return; // the endpoint closed
      }
      last = std::move(*changed);
      seen->push_back(last);
    }
  };
  auto seen = std::make_shared<std::vector<TransportAddresses>>();
  // The watcher gets a plain pointer, so seen has to outlive its coroutine; the endpoints are
  // closed below, which ends the watcher, while seen is still in scope.
  testing::spawn(io_.get_executor(), watcher(*client_, seen.get()));
  auto scenario = [](Endpoint server, Endpoint client,
                     base::Clock& clock) -> asio::awaitable<void> {
    // After connecting, the scenario stays for ten seconds of the manual clock, time in which a
    // repeated report would add a third entry.
    auto pair = co_await testing::connect_pair(client, server, std::string(checks::FAKE_PROTOCOL));
    CO_ASSERT_OK(pair);
    (void)co_await clock.wait_for(std::chrono::seconds(10));
  };
  testing::run_in_clock_time(io_, manual_clock_, scenario(*server_, *client_, manual_clock_));
  ASSERT_EQ(seen->size(), 2u);
  EXPECT_EQ((*seen)[1].size(), 2u);
  // Closing fails the pending wait, so the watcher returns without adding an entry and the count
  // stays at 2.
  testing::run_in_clock_time(io_, manual_clock_, close_both(*server_, *client_));
  server_.reset();
  client_.reset();
  EXPECT_EQ(seen->size(), 2u);
}

TEST_F(EndpointAddresses, AWaitForAChangeEndsWhenTheEndpointCloses) {
  Endpoint endpoint = bind(CLIENT_AT, {});
  auto scenario = [](Endpoint endpoint) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    TransportAddresses now = co_await endpoint.addresses();
    // The endpoint is a parameter, not a capture: parameters are copied into the coroutine's
    // frame, while a capture would live in closer, which a spawned coroutine does not keep alive.
    auto closer = [](Endpoint endpoint) -> asio::awaitable<void> {
      co_await endpoint.close();
    };
    testing::spawn(executor, closer(endpoint));
    auto changed = co_await endpoint.addresses_changed(now);
    CO_ASSERT_TRUE(!changed);
    EXPECT_EQ(changed.error().kind(), base::ErrorKind::Cancelled);
    // A set that differs already is answered at once, closed or not.
    TransportAddresses nothing;
    // The empty set differs from now, so this call succeeds although the one with now has just
    // ended as Cancelled.
    auto differs = co_await endpoint.addresses_changed(nothing);
    CO_ASSERT_OK(differs);
    EXPECT_EQ(*differs, now);
  };
  testing::run(io_, scenario(endpoint));
  EXPECT_TRUE(testing::drain(io_));
}

TEST_F(EndpointAddresses, AnEndpointBoundToAllAddressesListsTheMachinesInterfaces) {
  // A real socket: the interfaces are the machine's, whatever they are; the loopback address
  // is never among them.
  EndpointConfig config;
  // Port 0 lets the system choose, so the expected port is read back from local_addresses().
  config.bind = {{sys::IpAddress::unspecified(sys::IpFamily::V4), 0}};
  auto endpoint = Endpoint::bind(io_.get_executor(), *SecretKey::generate(), config);
  ASSERT_TRUE(endpoint) << endpoint.error().chain_text();
  auto scenario = [](Endpoint endpoint) -> asio::awaitable<void> {
    TransportAddresses own = co_await endpoint.addresses();
    std::uint16_t port = endpoint.local_addresses()[0].port;
    // Checks what is listed, not how much: a machine with only a loopback interface gives an empty
    // set and passes.
    for (const TransportAddress& address : own) {
      const auto* udp = std::get_if<sys::SocketAddress>(&address);
      CO_ASSERT_TRUE(udp != nullptr);
      EXPECT_TRUE(udp->ip.is_v4());
      EXPECT_FALSE(udp->ip.is_loopback());
      EXPECT_EQ(udp->port, port);
    }
    co_await endpoint.close();
  };
  testing::run(io_, scenario(*endpoint));
}

TEST_F(EndpointAddresses, ConnectsByIdAloneThroughItsLookups) {
  server_ = bind_server(SERVER_AT);
  auto memory = std::make_shared<MemoryLookup>();
  memory->add(server_->id(), {SERVER_AT});
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<AddressLookup>> lookups;
    bool unknown_peer;
    std::optional<std::string_view> failure; // else it connects
  };
  const Case cases[] = {
      {"a memory lookup", {memory}, false, std::nullopt},
      {"a lookup that fails before one that knows",
       {std::make_shared<BrokenLookup>(), memory},
       false,
       std::nullopt},
      {"no lookup knows the id", {memory}, true, "no lookup knows an address of it"},
      {"the only lookup fails",
       {std::make_shared<BrokenLookup>()},
       false,
       "no lookup knows an address of it (broken: the service did not answer in time)"},
      {"no lookup at all", {}, false, "no lookup knows an address of it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndpointConfig config = config_for({}, {});
    config.lookups = c.lookups;
    Endpoint client = bind_at({CLIENT_AT}, config);
    EndpointId peer = c.unknown_peer ? SecretKey::generate()->public_id() : server_->id();
    auto dial = [](Endpoint client, EndpointId peer) -> asio::awaitable<base::Result<Connection>> {
      std::vector<std::string> protocols{std::string(checks::FAKE_PROTOCOL)};
      co_return co_await client.connect(peer, protocols);
    };
    auto dialled = testing::run(io_, dial(client, peer));
    // The outer value tells whether the run came to its end, the inner one whether the connect
    // succeeded.
    ASSERT_TRUE(dialled);
    if (c.failure) {
      ASSERT_FALSE(*dialled);
      EXPECT_EQ(dialled->error().kind(), base::ErrorKind::NotFound);
      // Searched for within the whole chain, so other text may surround it. The row with only a
      // failing lookup also demands that lookup's reason in brackets.
      EXPECT_NE(dialled->error().chain_text().find(*c.failure), std::string::npos)
          << dialled->error().chain_text();
    } else {
      ASSERT_TRUE(*dialled) << dialled->error().chain_text();
      EXPECT_EQ((*dialled)->remote_id(), server_->id());
    }
    // Lets go of the connection before its endpoint closes; the next case binds a new client to
    // the same CLIENT_AT.
    dialled.reset();
    testing::run(io_, client.close());
  }
  // The loop used clients of its own; this gives the fixture one, at the address the last case
  // gave up.
  client_ = bind(CLIENT_AT, {});
}

} // namespace
} // namespace quorvel::transport
