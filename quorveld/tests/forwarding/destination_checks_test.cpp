/*
 * Checks how the machine picks a DNS server and which destinations a Forwarder refuses to reach
 * for others. The routing tests run in a network namespace with a veth adapter posing as the
 * private network's, so real routes, binds and interface addresses decide the answers.
 */
#include "quorvel/agent/forwarding/machine_lookups.h"
#include "quorvel/agent/forwarding/subnet_forwarder.h"

#include "quorvel/transport/testing/netns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

using namespace std::chrono_literals;
using base::IpAddress;

IpAddress ip(std::string_view text) {
  return IpAddress::parse(text).value();
}

// Returns an optional so that it compares directly with the picked server, which may be absent.
std::optional<base::SocketAddress> dns(std::string_view address) {
  return base::SocketAddress{ip(address), 53, 0};
}

TEST(MachineDnsServer, IsTheFirstUsableServerIpv4First) {
  struct Case {
    std::vector<std::string_view> servers;
    std::optional<base::SocketAddress> picked;
  };
  const std::vector<Case> cases = {
      {{"192.168.1.1", "192.168.1.1"}, dns("192.168.1.1")},
      {{"127.0.0.1", "::1", "127.0.0.53"}, std::nullopt},
      {{"198.18.0.1", "192.168.1.1"}, dns("192.168.1.1")},
      {{"198.19.255.1", "198.20.0.1"}, dns("198.20.0.1")},
      {{"0.0.0.0", "::", "fe80::1"}, dns("fe80::1")},
      {{"2001:db8::53", "10.0.0.53"}, dns("10.0.0.53")},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<IpAddress> servers;
    for (std::string_view server : c.servers) {
      servers.push_back(ip(server));
    }
    EXPECT_EQ(pick_machine_dns_server(servers), c.picked) << ::testing::PrintToString(c.servers);
  }
}

// A namespace whose only way out is an adapter standing for the private network's: the route
// to any address leaves from 198.19.16.1, an address of the network's own /20.
class RoutedNamespace : public ::testing::Test {
protected:
  void SetUp() override {
    if (!home_.available()) {
      GTEST_SKIP() << home_.unavailable_reason();
    }
    // The shell inherits the network namespace of the calling thread, so the adapter is made
    // there. The default route goes in last, as it needs qvown to be up.
    if (std::system("(ip link add qvown type veth peer name qvend && ip link set qvend up && "
                    "ip addr add 198.19.16.1/20 dev qvown && ip link set qvown up && "
                    "ip route add default dev qvown) >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "cannot make a veth pair with iproute2";
    }
  }

  // GoogleTest builds a new fixture for each test, so addresses added by one test do not reach the
  // next.
  transport::testing::ThreadNamespace home_;
};

TEST_F(RoutedNamespace, ARouteThroughThePrivateNetworkIsRefused) {
  Forwarder forwarder;
  // Before the adapter's network is known, the address beyond it may be reached.
  EXPECT_EQ(check_exit_destination(forwarder, ip("93.184.216.34")), std::nullopt);
  // Only this call changes between the two checks of the same address; the route itself stays as
  // it was.
  forwarder.set_own_networks({{ip("198.19.16.0"), 20}});
  EXPECT_EQ(check_exit_destination(forwarder, ip("93.184.216.34")), IN_THE_PRIVATE_NETWORK);
  EXPECT_EQ(check_exit_destination(forwarder, ip("198.19.16.1")), IN_THE_PRIVATE_NETWORK);
  // No IPv6 route at all: the probe fails and says nothing.
  EXPECT_EQ(check_exit_destination(forwarder, ip("2606:4700::1")), std::nullopt);
}

TEST_F(RoutedNamespace, TheMachinesOwnAddressIsFoundByABind) {
  EXPECT_TRUE(address_is_local_by_bind(ip("127.0.0.1")));
  EXPECT_TRUE(address_is_local_by_bind(ip("198.19.16.1")));
  EXPECT_FALSE(address_is_local_by_bind(ip("198.19.16.2")));
  Forwarder forwarder;
  // No own networks are set here, so the address counts as the machine's own. Once its network is
  // known, as in the test above, the private network is the reason given for the same address.
  EXPECT_EQ(check_exit_destination(forwarder, ip("198.19.16.1")), THE_MACHINES_OWN_ADDRESS);
}

TEST_F(RoutedNamespace, TheMachinesNetworksAreReadAgainAfterTenSeconds) {
  base::ManualClock clock;
  Forwarder forwarder(clock);
  EXPECT_TRUE(cached_addresses_contain(forwarder, ip("198.19.20.7")));
  EXPECT_FALSE(cached_addresses_contain(forwarder, ip("203.0.113.9")));

  // Public addresses count at once, without waiting for the cache to expire.
  forwarder.set_public_addresses({ip("203.0.113.9")});
  EXPECT_TRUE(cached_addresses_contain(forwarder, ip("203.0.113.9")));

  ASSERT_EQ(std::system("ip addr add 192.0.2.1/24 dev qvown"), 0);
  clock.advance(9s);
  // At 9 seconds the cached list is still used and lacks the new /24; at 10 it is read again.
  EXPECT_FALSE(cached_addresses_contain(forwarder, ip("192.0.2.77")));
  clock.advance(1s);
  EXPECT_TRUE(cached_addresses_contain(forwarder, ip("192.0.2.77")));
}

} // namespace
} // namespace quorvel::agent
