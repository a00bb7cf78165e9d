#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/relay/relay_client.h"
#include "quorvel/transport/relay/relay_map.h"
#include "quorvel/transport/relay/server/relay_server.h"

#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/relay_support.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/crypto/random.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <string>
#include <vector>

// The endpoint's sessions with the relays of its map, against relay servers on loopback.
namespace quorvel::transport {
namespace {
namespace asio = boost::asio;
using testing::relays_in;
using testing::TestRelay;

using Seed = std::array<std::uint8_t, 32>;

Seed random_seed() {
  Seed seed{};
  crypto::random_bytes(seed);
  return seed;
}

// Waits until the endpoint's own addresses name exactly `home` as their relay (none: no
// relay).
asio::awaitable<base::Result<void>> wait_home_relay(Endpoint endpoint,
                                                    std::optional<RelayUrl> home) {
  std::vector<RelayUrl> want;
  if (home) {
    want.push_back(*home);
  }
  TransportAddresses seen = co_await endpoint.addresses();
  while (relays_in(seen) != want) {
    auto next = co_await endpoint.addresses_changed(seen);
    if (!next) {
      co_return next.error();
    }
    seen = std::move(*next);
  }
  co_return base::ok();
}

class RelaySessions : public ::testing::Test {
protected:
  TestRelay& start_relay(RelayAccessHook access = {}) {
    RelayServerConfig config;
    config.access = std::move(access);
    auto relay = testing::start_test_relay(io_.get_executor(), std::move(config));
    EXPECT_TRUE(relay) << relay.error().chain_text();
    relays_.push_back(std::move(*relay));
    return relays_.back();
  }

  // The tests close their endpoints; what the endpoints' relay sessions still do ends with
  // the relays.
  void TearDown() override {
    for (TestRelay& relay : relays_) {
      testing::run(io_, [](RelayServer& server) -> asio::awaitable<void> {
        (void)co_await server.shutdown();
      }(*relay.server));
    }
    EXPECT_TRUE(testing::drain(io_)) << "work left behind after the endpoint and relays closed";
  }

  Endpoint bind(const Seed& seed, RelayMap map, const TestRelay& reached_like) {
    EndpointConfig config = testing::loopback_config({"quorvel/test/1"});
    config.relays = std::move(map);
    config.resolver = reached_like.client_config.resolver;
    auto endpoint =
        Endpoint::bind(io_.get_executor(), *SecretKey::from_bytes(seed), std::move(config));
    EXPECT_TRUE(endpoint) << endpoint.error().chain_text();
    return std::move(*endpoint);
  }

  asio::io_context io_;
  std::deque<TestRelay> relays_;
};

asio::awaitable<base::Result<RelayEvent>> next_event(RelayClient& client) {
  co_return co_await client.receive();
}

TEST_F(RelaySessions, TheEndpointFollowsItsRelayMapWhileItRuns) {
  TestRelay& a = start_relay();
  TestRelay& b = start_relay();
  const RelayUrl& first = std::min(a.url, b.url);
  const RelayUrl& second = std::max(a.url, b.url);
  TestRelay& first_relay = first == a.url ? a : b;
  RelayMap map({relay_config(first)});
  Seed seed = random_seed();
  Endpoint endpoint = bind(seed, map, a);

  EXPECT_TRUE(testing::run(io_,
                           [](Endpoint endpoint, RelayMap map, TestRelay& relay, RelayUrl first,
                              RelayUrl second) -> asio::awaitable<void> {
                             // Up on the relay of the map: it is the home relay.
                             CO_ASSERT_OK(co_await wait_home_relay(endpoint, first));

                             // A peer on the first relay sends to the endpoint, so that the relay
                             // tells it when the endpoint's session there ends.
                             auto peer = co_await RelayClient::connect(
                                 co_await asio::this_coro::executor, relay.url,
                                 *SecretKey::generate(), relay.client_config);
                             CO_ASSERT_OK(peer);
                             base::Bytes hello{1, 2, 3};
                             CO_ASSERT_OK((*peer)->send(endpoint.id(), hello));

                             // A second relay joins, the first leaves: the endpoint's session with
                             // it ends, and the second relay, up meanwhile, is the home relay now.
                             map.put(relay_config(second));
                             map.remove(first);
                             auto event = co_await next_event(**peer);
                             CO_ASSERT_OK(event);
                             auto* gone = std::get_if<RelayPeerGone>(&*event);
                             CO_ASSERT_TRUE(gone != nullptr);
                             EXPECT_EQ(gone->id, endpoint.id());
                             EXPECT_EQ(gone->reason, PeerGoneReason::Disconnected);
                             CO_ASSERT_OK(co_await wait_home_relay(endpoint, second));

                             // Every relay gone: no home relay.
                             map.remove(second);
                             CO_ASSERT_OK(co_await wait_home_relay(endpoint, std::nullopt));
                             co_await endpoint.close();
                           }(endpoint, map, first_relay, first, second)));
}

TEST_F(RelaySessions, AChangedAccessKeyStartsTheSessionAgainWithIt) {
  // Outlives the test body: the relay, and its hook, live until the fixture's end.
  auto presented = std::make_shared<std::vector<std::string>>();
  TestRelay& relay = start_relay([presented](const RelayRequest& request) {
    auto values = request.header_values("authorization");
    presented->emplace_back(values.empty() ? "" : values.front());
    return presented->back() == "Bearer second" ? RelayAccess::allow()
                                                : RelayAccess::deny("not this key");
  });
  RelayConfig refused = relay_config(relay.url);
  refused.access_key = "first";
  RelayMap map({refused});
  Endpoint endpoint = bind(random_seed(), map, relay);

  EXPECT_TRUE(testing::run(
      io_,
      [](Endpoint endpoint, RelayMap map, RelayConfig config,
         std::shared_ptr<std::vector<std::string>> presented) -> asio::awaitable<void> {
        // Refused, the session waits to try again; the new key is tried at once.
        while (presented->empty()) {
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        config.access_key = "second";
        map.put(config);
        CO_ASSERT_OK(co_await wait_home_relay(endpoint, config.url));
        EXPECT_EQ(presented->front(), "Bearer first");
        EXPECT_EQ(presented->back(), "Bearer second");
        co_await endpoint.close();
      }(endpoint, map, relay_config(relay.url), presented)));
}

TEST_F(RelaySessions, ASessionThatEndsIsStartedAgain) {
  TestRelay& relay = start_relay();
  Seed seed = random_seed();
  Endpoint endpoint = bind(seed, RelayMap({relay_config(relay.url)}), relay);

  EXPECT_TRUE(testing::run(
      io_, [](Endpoint endpoint, TestRelay& relay, Seed seed) -> asio::awaitable<void> {
        CO_ASSERT_OK(co_await wait_home_relay(endpoint, relay.url));
        // A second session of the endpoint's id takes the relay over and ends the endpoint's;
        // the endpoint comes back and takes it over in turn.
        auto usurper =
            co_await RelayClient::connect(co_await asio::this_coro::executor, relay.url,
                                          *SecretKey::from_bytes(seed), relay.client_config);
        CO_ASSERT_OK(usurper);
        base::Error ended = co_await (*usurper)->closed();
        EXPECT_NE(ended.chain_text().find("took over"), std::string::npos) << ended.chain_text();
        co_await endpoint.close();
      }(endpoint, relay, seed)));
}

} // namespace
} // namespace quorvel::transport
