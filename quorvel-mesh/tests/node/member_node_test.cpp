/*
 * Checks which relays and which control plane addresses a node gets from bind_member_node, given a
 * membership and the process-wide pq-only switch. The fixture binds nodes with one key on its own
 * io_context and closes them in TearDown. The tests compare the relay lists as text, in order. The
 * switch outlives a test, so the first test needs a process in which it has not been set, and the
 * later ones set it before they bind.
 */
#include "quorvel/mesh/node/member_node.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/membership.h"
#include "quorvel/mesh/node/relay_fallback.h"

#include "quorvel/transport/testing/run.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

// The hosts differ, so that a list of relays shows which source each one came from.
constexpr const char* PUBLIC_RELAY = "http://127.0.0.1:9";
constexpr const char* CONTROL_RELAY = "http://127.0.0.2:9";

class MemberNodeTest : public ::testing::Test {
protected:
  // Only the id is kept: no node with this key is bound, the tests just look the id up.
  void SetUp() override { control_id_ = DeviceKey::generate().value().id(); }

  // The public preset names PUBLIC_RELAY, so that a node that uses it shows it.
  std::optional<base::Result<MeshNode>> bind(const Membership* membership) {
    NodeRuntime runtime;
    runtime.executor = io_.get_executor();
    runtime.blocking = pool_.get_executor();
    runtime.public_services.relays = {
        transport::relay_config(transport::RelayUrl::parse(PUBLIC_RELAY).value())};
    // There are two layers: the optional of the run and the result of the bind. A bound node is
    // also kept in nodes_, so that TearDown closes it even when an assertion ends the test early.
    auto node = transport::testing::run(io_, bind_member_node(runtime, {}, key_, membership));
    if (node && *node) {
      nodes_.push_back(**node);
    }
    return node;
  }

  // The relay carries an access key, which the expected lists do not show, and one of the two
  // direct addresses is unreadable, so that skipping it can be seen.
  Membership membership() const {
    Membership membership;
    membership.control = control_id_.to_string();
    membership.network = "office";
    membership.name = "laptop";
    membership.control_addrs = {{std::string(CONTROL_RELAY) + "#k3y"},
                                {"192.0.2.1:7841", "not an address"}};
    return membership;
  }

  static std::vector<std::string> relay_texts(const MeshNode& node) {
    std::vector<std::string> texts;
    texts.reserve(node.relay_urls.size());
    for (const transport::RelayUrl& url : node.relay_urls) {
      texts.push_back(url.text());
    }
    return texts;
  }

  void TearDown() override {
    base::SystemClock clock;
    for (const MeshNode& node : nodes_) {
      transport::testing::run(io_, close_mesh_endpoint(node.endpoint, clock));
    }
  }

  // Members are destroyed in reverse order, so the nodes go before the context and the pool they
  // run on.
  boost::asio::io_context io_;
  boost::asio::thread_pool pool_{1};
  DeviceKey key_ = DeviceKey::generate().value();
  crypto::EndpointId control_id_;
  std::vector<MeshNode> nodes_;
};

// First: the others set the process's switch.
TEST_F(MemberNodeTest, TheMembershipDecidesWhileTheSwitchIsNotSet) {
  // Skipped rather than failed, since a shuffled or repeated run may have set the switch before
  // this test.
  if (pq_only_routing()) {
    GTEST_SKIP() << "an earlier test of this process set the switch";
  }
  Membership own_routes = membership();
  own_routes.own_routes = true;
  auto node = bind(&own_routes);
  ASSERT_TRUE(node && *node);
  // The membership lists no relays of its own and asks for own routes, so the public relay stays
  // out and the control plane's is all that is left.
  EXPECT_EQ(relay_texts(**node), std::vector<std::string>{CONTROL_RELAY});
}

TEST_F(MemberNodeTest, ReadsTheControlPlaneIdFirst) {
  Membership blank = membership();
  blank.control = "  ";
  auto node = bind(&blank);
  ASSERT_TRUE(node);
  ASSERT_FALSE(*node);
  // The blank id is the whole error, and no node was bound.
  EXPECT_EQ(node->error().chain_text(), EMPTY_ENDPOINT_ID);
  EXPECT_TRUE(nodes_.empty());
}

TEST_F(MemberNodeTest, AddsTheControlPlaneWhenAnAddressReads) {
  // Set explicitly, so that the result does not depend on which test ran before.
  set_pq_only_routing(false);
  Membership member = membership();
  auto node = bind(&member);
  ASSERT_TRUE(node && *node) << (*node).error().chain_text();
  EXPECT_EQ((*node)->lookup->addresses(control_id_),
            (transport::TransportAddresses{transport::RelayUrl::parse(CONTROL_RELAY).value(),
                                           base::SocketAddress::parse("192.0.2.1:7841").value()}));
  EXPECT_EQ(relay_texts(**node), (std::vector<std::string>{PUBLIC_RELAY, CONTROL_RELAY}));

  Membership unreachable = membership();
  // The second entry has no port, so it is no socket address. With nothing readable the bind still
  // succeeds, but the lookup has no entry for the control plane.
  unreachable.control_addrs = {{"not a url"}, {"192.0.2.1"}};
  auto without = bind(&unreachable);
  ASSERT_TRUE(without && *without);
  EXPECT_TRUE((*without)->lookup->addresses(control_id_).empty());
}

TEST_F(MemberNodeTest, TheSwitchDecidesOnceSet) {
  Membership own_routes = membership();
  own_routes.own_routes = true;

  // Off overrides the membership: the public relays.
  set_pq_only_routing(false);
  auto off = bind(&own_routes);
  ASSERT_TRUE(off && *off);
  EXPECT_EQ(relay_texts(**off), (std::vector<std::string>{PUBLIC_RELAY, CONTROL_RELAY}));

  // On: no relay at all but the control plane's, for lack of own relays.
  set_pq_only_routing(true);
  Membership plain = membership();
  auto on = bind(&plain);
  ASSERT_TRUE(on && *on);
  EXPECT_EQ(relay_texts(**on), std::vector<std::string>{CONTROL_RELAY});

  // With own relays, the switch keeps the fallback relays out.
  Membership with_fallback = membership();
  with_fallback.relays = {"http://127.0.0.3:9"};
  with_fallback.fallback = {"http://127.0.0.4:9"};
  auto own_only = bind(&with_fallback);
  ASSERT_TRUE(own_only && *own_only);
  EXPECT_EQ(relay_texts(**own_only),
            (std::vector<std::string>{"http://127.0.0.3:9", CONTROL_RELAY}));
  set_pq_only_routing(false);
  // The same membership as before with only the switch changed: the fallback relay now stands
  // between the own relay and the control plane's.
  auto falling_back = bind(&with_fallback);
  ASSERT_TRUE(falling_back && *falling_back);
  EXPECT_EQ(relay_texts(**falling_back),
            (std::vector<std::string>{"http://127.0.0.3:9", "http://127.0.0.4:9", CONTROL_RELAY}));
  set_pq_only_routing(true);

  // Without a membership the switch is not asked: the public preset, no control plane.
  auto alone = bind(nullptr);
  ASSERT_TRUE(alone && *alone);
  EXPECT_EQ(relay_texts(**alone), std::vector<std::string>{PUBLIC_RELAY});
  EXPECT_TRUE((*alone)->lookup->addresses(control_id_).empty());
}

} // namespace
} // namespace quorvel::mesh
