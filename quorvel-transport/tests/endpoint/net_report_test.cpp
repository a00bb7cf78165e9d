/*
 * Starts relay servers and an endpoint that knows them through its relay map, then waits for the
 * endpoint's numbered net reports and compares them with what the relays counted. The fixture's
 * tests run relays and endpoint on one io_context, and its teardown closes the endpoint before the
 * relays. The NAT test uses no fixture: relay and endpoint run on threads in separate network
 * namespaces, and it shuts both down itself. Relays have to be started before the endpoint is
 * bound, because their URLs, ports and resolver go into its configuration.
 */
#include "quorvel/transport/net_report/net_report.h"

#include "../address_text.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/relay/relay_map.h"
#include "quorvel/transport/relay/server/relay_server.h"

#include "quorvel/transport/testing/nat_topology.h"
#include "quorvel/transport/testing/netns.h"
#include "quorvel/transport/testing/relay_support.h"
#include "quorvel/transport/testing/run.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

// An endpoint's net reports against relay servers on loopback, in real time.
namespace quorvel::transport {
namespace {
namespace asio = boost::asio;
using testing::TestRelay;

class NetReports : public ::testing::Test {
protected:
  void TearDown() override {
    // The relay vector is taken by reference; that holds because `run` finishes before the
    // fixture's members go away. The endpoint is closed while its relays are still up.
    auto stop = [](std::optional<Endpoint> endpoint,
                   std::vector<TestRelay>& relays) -> asio::awaitable<void> {
      if (endpoint) {
        co_await endpoint->close();
      }
      for (TestRelay& relay : relays) {
        (void)co_await relay.server->shutdown();
      }
    };
    testing::run(io_, stop(endpoint_, relays_));
  }

  // The result refers to an element of `relays_`, so a later call that makes the vector grow
  // leaves it dangling. A test that keeps several must reserve room first.
  TestRelay& start_relay() {
    auto relay = testing::start_test_relay(io_.get_executor(), {});
    EXPECT_TRUE(relay) << relay.error().chain_text();
    relays_.push_back(std::move(*relay));
    return relays_.back();
  }

  // The map entry of `relay`, asking its discovery service where it listens.
  static RelayConfig entry_of(const TestRelay& relay, bool discovery) {
    RelayConfig config = relay_config(relay.url);
    // The port is filled in even with discovery off, so the two kinds of entry differ in `enabled`
    // alone.
    config.quic.port = relay.server->discovery_address()->port;
    config.quic.enabled = discovery;
    return config;
  }

  Endpoint bind(RelayMap map) {
    EndpointConfig config;
    // Unspecified: loopback is no interface address of ours, so only discovery adds it.
    config.bind = {at("0.0.0.0:0"), at("[::]:0")};
    config.relays = std::move(map);
    // The first relay's resolver serves for the whole map. With no relay started, the endpoint
    // gets none.
    config.resolver = relays_.empty() ? nullptr : relays_.front().client_config.resolver;
    auto endpoint = Endpoint::bind(io_.get_executor(), *SecretKey::generate(), config);
    EXPECT_TRUE(endpoint) << endpoint.error().chain_text();
    // Kept so that TearDown can close the endpoint even when a test stops early.
    endpoint_ = *endpoint;
    return *endpoint;
  }

  // The first report in which `relays` relays answered.
  static asio::awaitable<base::Result<NetReport>> report_with(Endpoint endpoint,
                                                              std::size_t relays) {
    // Reports are numbered from 1, so 0 accepts the first one. Each further round asks for a
    // report newer than the last, which passes over early ones that not all relays have answered
    // yet. An error ends the wait as well and goes to the caller.
    std::uint64_t seen = 0;
    for (;;) {
      auto report = co_await endpoint.net_report_after(seen);
      if (!report || report->relay_latency.size() == relays) {
        co_return report;
      }
      seen = report->number;
    }
  }

  // Declared first and so destroyed last: the relays and the endpoint below were started on its
  // executor.
  asio::io_context io_;
  std::vector<TestRelay> relays_;
  std::optional<Endpoint> endpoint_;
};

TEST_F(NetReports, RelaysWithDiscoveryTellWhereThePacketsComeFromAndTheNearestIsHome) {
  // `asked` refers into the vector; without this room the second push_back could move the elements
  // and leave it dangling.
  relays_.reserve(2);
  TestRelay& asked = start_relay();
  TestRelay& quiet = start_relay();
  RelayMap map({entry_of(asked, true), entry_of(quiet, false)});
  Endpoint endpoint = bind(map);
  // Packets to a relay on loopback leave from the loopback address, with the port of the
  // endpoint's first socket, the IPv4 one.
  const sys::SocketAddress own_v4 = {base::IpAddress::loopback(base::IpFamily::V4),
                                     endpoint.local_addresses().front().port};

  auto scenario = [](Endpoint endpoint, const TestRelay& asked, const TestRelay& quiet,
                     sys::SocketAddress own_v4) -> asio::awaitable<void> {
    auto report = co_await report_with(endpoint, 2);
    CO_ASSERT_OK(report);
    EXPECT_TRUE(report->udp_v4);
    // The relays have no IPv6 address: nothing answered over it.
    EXPECT_FALSE(report->udp_v6);
    EXPECT_TRUE(report->relay_latency.contains(asked.url));
    EXPECT_TRUE(report->relay_latency.contains(quiet.url));
    // The comparison is with the whole set, so an additional address would fail the test too.
    const std::set<base::SocketAddress> seen = {own_v4};
    EXPECT_EQ(report->reflexive, seen);
    CO_ASSERT_TRUE(report->home_relay.has_value());
    // Both relays are on loopback and either may answer faster, so the choice between them is left
    // open.
    EXPECT_TRUE(*report->home_relay == asked.url || *report->home_relay == quiet.url);
    EXPECT_GE(asked.server->counters().discovery_answers, 1u);
    EXPECT_EQ(quiet.server->counters().discovery_answers, 0u) << "its discovery is off";

    TransportAddresses own = co_await endpoint.addresses();
    EXPECT_TRUE(own.contains(own_v4));
    EXPECT_TRUE(own.contains(*report->home_relay));
    auto latest = co_await endpoint.net_report();
    EXPECT_EQ(latest, *report);
  };
  testing::run(io_, scenario(endpoint, asked, quiet, own_v4));
}

TEST_F(NetReports, AnEndpointWithoutRelaysReportsThatNothingAnswered) {
  Endpoint endpoint = bind(RelayMap());
  auto scenario = [](Endpoint endpoint) -> asio::awaitable<void> {
    // 0 is below the first number, so this takes the first report whether or not it is already
    // there.
    auto report = co_await endpoint.net_report_after(0);
    CO_ASSERT_OK(report);
    EXPECT_EQ(report->number, 1u);
    EXPECT_FALSE(report->udp_v4);
    EXPECT_FALSE(report->udp_v6);
    EXPECT_TRUE(report->relay_latency.empty());
    EXPECT_FALSE(report->home_relay);
    // The next waits until the endpoint closes.
    auto closer = [](Endpoint endpoint) -> asio::awaitable<void> {
      co_await endpoint.close();
    };
    // The close runs beside this coroutine, which is itself about to wait for a report. TearDown
    // closes the endpoint a second time.
    testing::spawn(co_await asio::this_coro::executor, closer(endpoint));
    auto next = co_await endpoint.net_report_after(report->number);
    CO_ASSERT_TRUE(!next);
    EXPECT_TRUE(next.error().is(base::ErrorKind::Cancelled));
  };
  testing::run(io_, scenario(endpoint));
}

// Behind a NAT router, with the relay outside: the relay sees the router's side of the
// endpoint's socket, and that is the address that joins the own addresses.
TEST(NetReportsAcrossANat, TheReflexiveAddressIsTheRoutersSide) {
  testing::NatTopology topology;
  if (!topology.available()) {
    GTEST_SKIP() << topology.unavailable_reason();
  }
  // A Linux thread can be in a network namespace of its own. Relay and endpoint are therefore made
  // through `call` on the thread whose namespace their sockets must belong to.
  testing::NamespaceThread outside(topology.outside());
  testing::NamespaceThread host(topology.host(testing::NatSide::A));
  ASSERT_TRUE(outside.joined() && host.joined());

  RelayServerConfig relay_config;
  // Port 0 lets the system choose; the ports it chose are read back below for the relay's map
  // entry.
  relay_config.http_bind = {testing::NatTopology::outside_address(), 0};
  relay_config.discovery_bind = {testing::NatTopology::outside_address(), 0};
  auto relay =
      outside.call([&] { return RelayServer::start(outside.executor(), std::move(relay_config)); });
  ASSERT_TRUE(relay) << relay.error().chain_text();
  auto url = RelayUrl::parse("http://" + (*relay)->http_address()->to_string());
  ASSERT_TRUE(url) << url.error().chain_text();
  // Qualified because the local variable `relay_config` hides the function of that name.
  RelayConfig entry = transport::relay_config(*url);
  entry.quic.port = (*relay)->discovery_address()->port;

  EndpointConfig config;
  config.bind = {{testing::NatTopology::host_address(testing::NatSide::A), 0}};
  config.relays = RelayMap({entry});
  auto endpoint =
      host.call([&] { return Endpoint::bind(host.executor(), *SecretKey::generate(), config); });
  ASSERT_TRUE(endpoint) << endpoint.error().chain_text();

  auto scenario = [](Endpoint endpoint, RelayUrl url) -> asio::awaitable<void> {
    std::uint64_t seen = 0;
    std::optional<NetReport> report;
    // Reports may come before discovery has answered, so the loop goes on until one carries an
    // address.
    while (!report || report->reflexive.empty()) {
      auto next = co_await endpoint.net_report_after(seen);
      CO_ASSERT_OK(next);
      // Read before the next line moves the report out.
      seen = next->number;
      report = std::move(*next);
    }
    EXPECT_TRUE(report->udp_v4);
    EXPECT_EQ(report->home_relay, url);
    CO_ASSERT_TRUE(report->reflexive.size() == 1u);
    const base::SocketAddress public_side = *report->reflexive.begin();
    // Just the IP is compared, as a NAT router may also change the port.
    EXPECT_EQ(public_side.ip, testing::NatTopology::public_address(testing::NatSide::A));
    TransportAddresses own = co_await endpoint.addresses();
    EXPECT_TRUE(own.contains(public_side));
    co_await endpoint.close();
  };
  EXPECT_TRUE(host.run(scenario(*endpoint, *url)));
  EXPECT_TRUE(outside.run((*relay)->shutdown()));
}

} // namespace
} // namespace quorvel::transport
