/*
 * Checks how a device's private IPv4 is shown on this computer, which may have moved the network's
 * range to another base, and which private and public address texts a device gets. The tests share
 * a scene whose view pairs devices with addresses, one of them with none. The lookup takes that
 * view and the local network state; the texts add the endpoints the device reported.
 */
#include "quorvel/desktop/machine_views/device_addresses.h"

#include <gtest/gtest.h>

namespace quorvel::desktop {
namespace {

// For literals that parse as IPv4 only, since the result is dereferenced without a test.
proto::Ipv4Address v4(const char* text) {
  return *proto::IpAddress::parse(text).value().v4();
}

struct Scene {
  proto::EndpointId own{proto::EndpointId::Array{1}};
  proto::EndpointId peer{proto::EndpointId::Array{2}};
  proto::EndpointId bare{proto::EndpointId::Array{3}};
  proto::Ipv6Address network{{0xfd, 0x07}};
  AddressView view{{own, v4("10.44.0.1")},
                   {{peer, v4("10.44.0.5")}, {bare, std::nullopt}},
                   network,
                   v4("10.44.0.0")};
};

TEST(DeviceAddresses, TheRangeMovedHereMovesTheAddressToTheSamePlace) {
  Scene s;
  const PrivateNetworkHere moved{true, s.network, v4("10.44.0.0"), v4("10.44.16.0")};
  EXPECT_EQ(device_private_ipv4_here(s.view, moved, s.peer),
            (PrivateAddressHere{v4("10.44.16.5"), true}));
  EXPECT_EQ(device_private_ipv4_here(s.view, moved, s.own),
            (PrivateAddressHere{v4("10.44.16.1"), true}));

  struct Case {
    const char* name;
    PrivateNetworkHere here;
  };
  const proto::Ipv6Address other{{0xfd, 0x08}};
  const Case unmoved[] = {
      {"private network off here", {false, s.network, v4("10.44.0.0"), v4("10.44.16.0")}},
      {"another network here", {true, other, v4("10.44.0.0"), v4("10.44.16.0")}},
      {"another base here", {true, s.network, v4("10.45.0.0"), v4("10.44.16.0")}},
      {"not moved", {true, s.network, v4("10.44.0.0"), std::nullopt}},
      {"moved onto itself", {true, s.network, v4("10.44.0.0"), v4("10.44.0.0")}},
  };
  for (const auto& c : unmoved) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(device_private_ipv4_here(s.view, c.here, s.peer),
              (PrivateAddressHere{v4("10.44.0.5"), false}));
  }
  // An address outside the network's range stays, marked as seen here.
  s.view.devices[0].private_ipv4 = v4("192.168.7.9");
  EXPECT_EQ(device_private_ipv4_here(s.view, moved, s.peer),
            (PrivateAddressHere{v4("192.168.7.9"), true}));
}

TEST(DeviceAddresses, TextsAreThePrivateAddressAndTheFirstPublicOne) {
  Scene s;
  const PrivateNetworkHere off;
  const proto::EndpointId unknown{proto::EndpointId::Array{9}};
  EXPECT_EQ(device_private_ipv4_here(std::nullopt, off, s.peer), std::nullopt);
  EXPECT_EQ(device_private_ipv4_here(s.view, off, unknown), std::nullopt);
  // No private address and nothing reported leaves both texts unset.
  EXPECT_EQ(device_address_texts(s.view, off, s.bare, {}), DeviceAddressTexts{});
  // Parsed only: private ones are left out, the rest sorted.
  const std::vector<std::string> reported = {"192.168.1.4:41641", "5.6.7.8:41641", "1.2.3.4:41641"};
  const DeviceAddressTexts only_public = device_address_texts(s.view, off, s.bare, reported);
  EXPECT_EQ(only_public.private_text, std::nullopt);
  EXPECT_EQ(only_public.public_text, "1.2.3.4");
  const DeviceAddressTexts both = device_address_texts(s.view, off, s.peer, reported);
  EXPECT_EQ(both.private_text, "10.44.0.5");
  EXPECT_EQ(both.public_text, only_public.public_text);
}

} // namespace
} // namespace quorvel::desktop
