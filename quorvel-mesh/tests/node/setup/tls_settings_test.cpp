/*
 * Checks the TLS settings of a node, first as lists and then in real handshakes. The first two
 * tests look at the key exchange groups and the order of the cipher suites that the provider is
 * built with. The handshake tests turn the same groups into a server list and a client list, bind
 * endpoints over loopback with them and compare what both sides settled on. The rule behind the
 * cases is that a node accepts the hybrid group alone, yet offers classic groups too when it
 * dials.
 */
#include "quorvel/mesh/node/setup/tls_settings.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using transport::Endpoint;
using transport::KeyExchangeGroups;
using transport::testing::run;

constexpr std::string_view TLS_PROTOCOL = "quorvel/test/1";

TEST(TlsSettings, NodeGroupsAcceptOnlyTheHybridGroupAsServer) {
  const std::vector<KeyExchangeGroup> groups = node_key_exchange_groups();
  ASSERT_EQ(groups.size(), 4u);
  // The order matters, as it is the order of preference in the client list below.
  const std::vector<std::pair<std::string_view, std::uint16_t>> named = {
      {"X25519MLKEM768", 0x11ec}, {"X25519", 0x001d}, {"secp256r1", 0x0017}, {"secp384r1", 0x0018}};
  for (std::size_t i = 0; i < groups.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(groups[i].name(), named[i].first);
    EXPECT_EQ(groups[i].code_point(), named[i].second);
    // Only the first group may complete a handshake as server; the other three are there for
    // dialling.
    EXPECT_EQ(groups[i].completes_as_server(), i == 0);
  }
  EXPECT_EQ(groups[0].debug_text(), "X25519MLKEM768");
  EXPECT_EQ(groups[1].debug_text(), "ClientOnly(" + KeyExchangeGroup::x25519().debug_text() + ")");

  // The provider splits the one list by role: the server list gets the groups that complete as
  // server, the client list gets all four. The lists say P-256 and P-384 where the groups call
  // themselves secp256r1 and secp384r1.
  const KeyExchangeGroups lists = build_tls_provider(groups)->endpoint_groups();
  EXPECT_EQ(lists.server, "X25519MLKEM768");
  EXPECT_EQ(lists.client, "X25519MLKEM768:X25519:P-256:P-384");
  // The transport's own defaults are the same lists, so endpoints made before the node's
  // settings existed behave the same.
  EXPECT_EQ(lists.server, KeyExchangeGroups{}.server);
  EXPECT_EQ(lists.client, KeyExchangeGroups{}.client);
}

TEST(TlsSettings, AesWith128BitKeysComesLastAndTheRestKeepTheirOrder) {
  // The comparison covers the order. Only TLS_AES_128_GCM_SHA256 stands at the end; the two ECDHE
  // suites with AES-128 stay right behind their AES-256 counterparts.
  const std::vector<std::string_view> want = {
      "TLS_AES_256_GCM_SHA384",
      "TLS_CHACHA20_POLY1305_SHA256",
      "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
      "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
      "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
      "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
      "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
      "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
      "TLS_AES_128_GCM_SHA256",
  };
  auto provider = build_tls_provider(node_key_exchange_groups());
  EXPECT_EQ(provider->cipher_suites(), want);
  EXPECT_EQ(provider->key_exchange_groups(), node_key_exchange_groups());
}

// Two endpoints over loopback, each with the group lists a case gives it.
class Handshakes : public ::testing::Test {
protected:
  Endpoint bind(const KeyExchangeGroups& groups, std::vector<std::string> protocols) {
    transport::EndpointConfig config = transport::testing::loopback_config(std::move(protocols));
    config.groups = groups;
    auto endpoint =
        Endpoint::bind(io_.get_executor(), *transport::SecretKey::generate(), std::move(config));
    EXPECT_TRUE(endpoint) << endpoint.error().chain_text();
    // Kept so that TearDown can close each endpoint a test has bound.
    endpoints_.push_back(*endpoint);
    return *endpoint;
  }

  // Takes the vector by value, so the coroutine owns what it loops over while it is suspended.
  static asio::awaitable<void> close_all(std::vector<Endpoint> endpoints) {
    for (Endpoint& endpoint : endpoints) {
      co_await endpoint.close();
    }
  }

  // Closing needs a running io_context, so it happens here, before the members are destroyed, and
  // the drain then checks that no work is left.
  void TearDown() override {
    run(io_, close_all(endpoints_));
    EXPECT_TRUE(transport::testing::drain(io_));
  }

  // Declared before the endpoints, so it is destroyed after them.
  asio::io_context io_;
  std::vector<Endpoint> endpoints_;
  const KeyExchangeGroups node_ = build_tls_provider(node_key_exchange_groups())->endpoint_groups();
};

// Dials `server` from `client`: with no group the handshake must fail, else both sides must
// settle on `group` and AES-256-GCM.
asio::awaitable<void> handshake_settles(Endpoint client, Endpoint server,
                                        std::optional<KeyExchangeGroup> group) {
  std::vector<std::string> protocols = {std::string(TLS_PROTOCOL)};
  // One coroutine plays both sides in turn, so the dial has to complete before the server calls
  // accept.
  auto dialled = co_await client.connect(server.id(), server.local_addresses(), protocols);
  if (!group) {
    EXPECT_FALSE(dialled);
    // EXPECT_FALSE does not stop the coroutine, and error() is asked for only when there is one.
    if (!dialled) {
      EXPECT_TRUE(dialled.error().is(base::ErrorKind::ConnectionRefused))
          << dialled.error().chain_text();
    }
    co_return;
  }
  // The plain ASSERT macros of gtest contain a return statement, which a coroutine may not have,
  // hence the CO_ forms.
  CO_ASSERT_OK(dialled);
  auto incoming = co_await server.accept();
  CO_ASSERT_OK(incoming);
  auto accepted = co_await incoming->established();
  CO_ASSERT_OK(accepted);
  // A named vector: g++ 12 cannot keep a braced list alive across a coroutine's suspension.
  const std::vector<const transport::Connection*> sides = {&*dialled, &*accepted};
  // Both sides are checked, since each reports the group and suite from its own end of the
  // handshake.
  for (const transport::Connection* side : sides) {
    EXPECT_EQ(side->handshake().group, group->code_point());
    EXPECT_EQ(side->handshake().cipher_suite_name, "TLS_AES_256_GCM_SHA384");
  }
}

TEST_F(Handshakes, GroupsAndSuitesThatNodesAndClassicPeersSettleOn) {
  struct Case {
    std::string name;
    KeyExchangeGroups client;
    KeyExchangeGroups server;
    // None: the handshake fails.
    std::optional<KeyExchangeGroup> group;
  };
  // The classic clients keep the node's server list, which plays no part when they dial; their
  // client list is what lacks the hybrid group. In the last two cases the server takes a single
  // classic group, and the node still connects because it offers that group as well.
  const std::vector<Case> cases = {
      {"node to node", node_, node_, KeyExchangeGroup::x25519_mlkem768()},
      {"classic client to a node", {node_.server, "X25519"}, node_, std::nullopt},
      {"classic curves client to a node", {node_.server, "P-256:P-384"}, node_, std::nullopt},
      {"node to a classic server", node_, {"X25519", "X25519"}, KeyExchangeGroup::x25519()},
      {"node to a P-384 server", node_, {"P-384", "P-384"}, KeyExchangeGroup::secp384r1()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint server = bind(c.server, {std::string(TLS_PROTOCOL)});
    // The client accepts no connections, so it needs no protocols here.
    Endpoint client = bind(c.client, {});
    run(io_, handshake_settles(client, server, c.group));
  }
}

} // namespace
} // namespace quorvel::mesh
