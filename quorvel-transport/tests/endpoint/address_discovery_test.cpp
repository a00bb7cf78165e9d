/*
 * Checks how an endpoint learns its own address as a relay's discovery service sees it, first as
 * bytes and then over loopback. The DiscoveryAnswer tests need no network: they encode an observed
 * address, compare the bytes and decode them again, then feed the decoder broken input. The
 * AddressDiscovery tests share a fixture holding a running relay and a bound endpoint on one
 * io_context, which makes progress only while run() drives it. They ask the relay for the address
 * and compare the reply and the relay's answer counter.
 */
#include "quorvel/transport/endpoint/address_discovery.h"

#include "../address_text.h"

#include "quorvel/transport/relay/relay_client.h"

#include "quorvel/transport/testing/relay_support.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/base/hex.h"

#include <gtest/gtest.h>

namespace quorvel::transport {
namespace {

namespace asio = boost::asio;
using testing::run;

TEST(DiscoveryAnswer, EncodesToExactBytesAndBack) {
  struct Case {
    const char* name;
    base::SocketAddress observed;
    std::string hex;
    base::SocketAddress decoded;
  };
  const Case cases[] = {
      {"IPv4", at("192.0.2.7:7842"), "0104c00002071ea2", at("192.0.2.7:7842")},
      {"IPv6", at("[2001:db8::1]:443"),
       "010620010db8000000000000000000000001"
       "01bb",
       at("[2001:db8::1]:443")},
      {"IPv4 in IPv6's mapped form goes as IPv4", at("[::ffff:192.0.2.7]:1"), "0104c00002070001",
       at("192.0.2.7:1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Bytes bytes = encode_discovery_answer(c.observed);
    EXPECT_EQ(base::to_hex(bytes), c.hex);
    auto decoded = decode_discovery_answer(bytes);
    ASSERT_TRUE(decoded) << decoded.error().chain_text();
    EXPECT_EQ(*decoded, c.decoded);
  }
}

TEST(DiscoveryAnswer, MalformedAnswersFailNamingTheField) {
  base::Bytes v4 = encode_discovery_answer(at("192.0.2.7:7842"));
  // Tries each proper prefix, from 0 to 7 of the 8 bytes; the full answer is left out because it
  // decodes.
  for (std::size_t cut = 0; cut < v4.size(); ++cut) {
    SCOPED_TRACE("cut to " + std::to_string(cut));
    auto decoded = decode_discovery_answer(base::ByteView(v4).first(cut));
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().is(base::ErrorKind::InvalidData));
  }
  struct Bad {
    const char* name;
    std::string hex;
    const char* field;
  };
  // Each row breaks one field of a valid answer. The third keeps family 04 but carries 16 address
  // bytes, making 20 bytes where IPv4 takes 8.
  const Bad bad[] = {
      {"another version", "0204c00002071ea2", "version"},
      {"unknown family", "0105c00002071ea2", "family"},
      {"IPv4 family with IPv6 length",
       "0104"
       "20010db8000000000000000000000001"
       "01bb",
       "length"},
      {"a byte too many", "0104c00002071ea200", "length"},
      {"port zero", "0104c00002070000", "port"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    auto bytes = base::from_hex(b.hex);
    ASSERT_TRUE(bytes);
    auto decoded = decode_discovery_answer(*bytes);
    ASSERT_FALSE(decoded);
    EXPECT_NE(decoded.error().message().find(b.field), std::string::npos)
        << decoded.error().message();
  }
}

class AddressDiscovery : public ::testing::Test {
protected:
  // The endpoint closes while the relay still runs, and both finish inside run(), before the
  // members are destroyed.
  void TearDown() override {
    run(io_, [](testing::TestRelay& relay, Endpoint endpoint) -> asio::awaitable<void> {
      co_await endpoint.close();
      auto stopped = co_await relay.server->shutdown();
      EXPECT_TRUE(stopped);
    }(relay_, endpoint_));
  }

  // Declared first because the relay and the endpoint take its executor in their initialisers; it
  // is also destroyed last.
  asio::io_context io_;
  // The system clock: QUIC's handshake timers run in real time here, and nothing waits long.
  testing::TestRelay relay_ = *testing::start_test_relay(io_.get_executor(), {});
  // Port 0 lets the kernel choose, so tests read the real port from local_addresses().
  Endpoint endpoint_ = [this] {
    EndpointConfig config;
    config.bind = {at("127.0.0.1:0")};
    return *Endpoint::bind(io_.get_executor(), *SecretKey::generate(), config);
  }();
};

TEST_F(AddressDiscovery, TheRelayTellsTheAddressOfTheEndpointsOwnSocket) {
  run(io_, [](testing::TestRelay& relay, Endpoint endpoint) -> asio::awaitable<void> {
    // The service's id comes over the relay session, as a device learns it.
    SecretKey key = *SecretKey::generate();
    auto session = co_await RelayClient::connect(co_await asio::this_coro::executor, relay.url, key,
                                                 relay.client_config);
    CO_ASSERT_OK(session);
    auto discovery = (*session)->server_info().discovery;
    CO_ASSERT_TRUE(discovery.has_value());
    EXPECT_EQ(discovery->port, relay.server->discovery_address()->port);

    auto seen = co_await discover_address(endpoint, *discovery, at("127.0.0.1:1"));
    CO_ASSERT_OK(seen);
    // Nothing on loopback rewrites the source address, so the one the relay saw must equal the
    // bound one, port included.
    EXPECT_EQ(*seen, endpoint.local_addresses().front());
    EXPECT_EQ(relay.server->counters().discovery_answers, 1u);
  }(relay_, endpoint_));
}

TEST_F(AddressDiscovery, AServiceWithAnotherIdIsRefused) {
  run(io_, [](testing::TestRelay& relay, Endpoint endpoint) -> asio::awaitable<void> {
    // Only the id differs from the real service, so the refusal comes from the identity check and
    // not from a wrong port.
    RelayDiscovery forged = *relay.server->discovery();
    forged.id = SecretKey::generate()->public_id();
    auto seen = co_await discover_address(endpoint, forged, at("127.0.0.1:1"));
    CO_ASSERT_TRUE(!seen);
    EXPECT_TRUE(seen.error().is(base::ErrorKind::ConnectionRefused)) << seen.error().chain_text();
    EXPECT_EQ(relay.server->counters().discovery_answers, 0u);
  }(relay_, endpoint_));
}

} // namespace
} // namespace quorvel::transport
