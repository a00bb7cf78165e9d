/*
 * Feeds bound sockets, interface lists, reflexive addresses and router mappings into the set of
 * addresses an endpoint offers, and checks the set after the updates. A socket is named by its
 * index in the list given at construction. An update returns whether the set changed, which is not
 * the same as whether it was accepted: one address can come from two sources, and it leaves only
 * when neither holds it.
 */
#include "paths/own_addresses.h"

#include "../address_text.h"

#include <gtest/gtest.h>

#include <string_view>

namespace quorvel::transport::detail {
namespace {

// The name and index are the same for each address, so only the address and the two flags can make
// a difference.
sys::InterfaceAddress interface(std::string_view address, bool up = true, bool loopback = false) {
  return sys::InterfaceAddress{"eth0", 2, *base::IpAddress::parse(address), up, loopback};
}

TransportAddresses set_of(std::initializer_list<std::string_view> texts) {
  TransportAddresses out;
  for (std::string_view text : texts) {
    out.insert(at(text));
  }
  return out;
}

TEST(OwnAddresses, AnUnspecifiedBindCountsWithTheInterfacesOthersCanReach) {
  OwnAddresses own({at("0.0.0.0:4000"), at("[::]:4001"), at("127.0.0.1:4002")});
  EXPECT_TRUE(own.needs_interfaces());
  EXPECT_EQ(own.current(), set_of({"127.0.0.1:4002"}));
  bool changed = own.set_interfaces({
      interface("192.168.1.10"),
      interface("10.9.0.1", false), // down
      interface("127.0.0.1", true, true),
      interface("::1", true, true),
      interface("169.254.3.4"),
      interface("fe80::1"),
      interface("2001:db8::7"),
  });
  EXPECT_TRUE(changed);
  EXPECT_EQ(own.current(), set_of({"192.168.1.10:4000", "[2001:db8::7]:4001", "127.0.0.1:4002"}));
  // The list is shorter, but what was dropped never counted, so the set is the same.
  EXPECT_FALSE(own.set_interfaces({interface("192.168.1.10"), interface("2001:db8::7")}));
}

TEST(OwnAddresses, KeepsTheNewestReflexiveAddressesOfEachSocket) {
  OwnAddresses own({at("10.0.0.2:7000")});
  EXPECT_FALSE(own.needs_interfaces());
  EXPECT_TRUE(own.add_reflexive(0, at("203.0.113.1:1")));
  EXPECT_FALSE(own.add_reflexive(0, at("203.0.113.1:1")));
  // Port 1 is in already. Ports 2 to the limit plus one fill the quota and push it out, the oldest
  // first.
  for (std::uint16_t port = 2; port <= MAX_REFLEXIVE_PER_SOCKET + 1; ++port) {
    EXPECT_TRUE(own.add_reflexive(0, {*base::IpAddress::parse("203.0.113.1"), port}));
  }
  TransportAddresses want = set_of({"10.0.0.2:7000"});
  for (std::uint16_t port = 2; port <= MAX_REFLEXIVE_PER_SOCKET + 1; ++port) {
    want.insert(base::SocketAddress{*base::IpAddress::parse("203.0.113.1"), port});
  }
  EXPECT_EQ(own.current(), want);
  // The reflexive addresses at their limit, plus the bound one.
  EXPECT_EQ(own.direct().size(), MAX_REFLEXIVE_PER_SOCKET + 1);
  EXPECT_FALSE(own.add_reflexive(5, at("203.0.113.9:9"))) << "no such socket";
}

TEST(OwnAddresses, AMappedAddressCountsWhileTheRouterHoldsIt) {
  OwnAddresses own({at("10.0.0.2:7000"), at("10.0.0.2:7001")});
  EXPECT_TRUE(own.set_mapped(1, at("198.51.100.1:7001")));
  EXPECT_FALSE(own.set_mapped(1, at("198.51.100.1:7001")));
  EXPECT_EQ(own.current(), set_of({"10.0.0.2:7000", "10.0.0.2:7001", "198.51.100.1:7001"}));
  // A reflexive address equal to the mapped one stays when the mapping goes.
  EXPECT_FALSE(own.add_reflexive(1, at("198.51.100.1:7001")));
  // The mapping is gone, but the reflexive address just added keeps the same entry in the set, so
  // nothing changes.
  EXPECT_FALSE(own.set_mapped(1, std::nullopt));
  EXPECT_TRUE(own.add_reflexive(1, at("198.51.100.1:40000")));
  EXPECT_TRUE(own.set_mapped(0, at("198.51.100.1:7000")));
  // No reflexive address equals this one, so here the set does shrink.
  EXPECT_TRUE(own.set_mapped(0, std::nullopt));
  EXPECT_EQ(own.current(),
            set_of({"10.0.0.2:7000", "10.0.0.2:7001", "198.51.100.1:7001", "198.51.100.1:40000"}));
  EXPECT_FALSE(own.set_mapped(2, at("198.51.100.1:1"))) << "no such socket";
}

} // namespace
} // namespace quorvel::transport::detail
