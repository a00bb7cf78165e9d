#include "quorvel/proto/address.h"
#include "quorvel/proto/dns_label.h"
#include "quorvel/proto/port_ranges.h"
#include "quorvel/proto/socket_address.h"

#include "message_test_support.h"

#include <gtest/gtest.h>

namespace quorvel::proto {
namespace {

Subnet subnet(std::string_view address, std::uint8_t length) {
  return Subnet{IpAddress::parse(address).value(), length};
}

TEST(PortRanges, CanonicalFormDropsSortsAndMerges) {
  struct Case {
    const char* name;
    PortRanges given;
    PortRanges want;
  } cases[] = {
      {"mixed",
       {{80, 80}, {0, 5}, {10, 5}, {81, 90}, {85, 100}, {443, 443}},
       {{80, 100}, {443, 443}}},
      {"empty", {}, {}},
      {"top port twice", {{65535, 65535}, {65535, 65535}}, {{65535, 65535}}},
      {"touching at the top", {{65000, 65534}, {65535, 65535}}, {{65000, 65535}}},
      {"inside another", {{1, 1000}, {5, 6}}, {{1, 1000}}},
      {"gap of one stays", {{10, 20}, {22, 30}}, {{10, 20}, {22, 30}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_port_ranges(c.given), c.want);
  }
}

TEST(PortRanges, TextNamesAllNoneOrEachRange) {
  struct Case {
    PortRanges ranges;
    std::string want;
  } cases[] = {
      {{}, "none"},
      {{{1, 65535}}, "all"},
      {{{22, 22}, {8000, 8100}}, "22,8000-8100"},
      {{{1, 65534}}, "1-65534"},
      {{{1, 1}, {2, 65535}}, "1,2-65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(format_port_ranges(c.ranges), c.want);
  }
}

TEST(PortRanges, ContainBothEndsAndNeverPortZero) {
  const PortRanges ranges = {{22, 22}, {8000, 8100}};
  EXPECT_TRUE(port_ranges_contain(ranges, 22));
  EXPECT_TRUE(port_ranges_contain(ranges, 8000));
  EXPECT_TRUE(port_ranges_contain(ranges, 8100));
  EXPECT_FALSE(port_ranges_contain(ranges, 23));
  EXPECT_FALSE(port_ranges_contain(ranges, 8101));
  EXPECT_FALSE(port_ranges_contain({{1, 65535}}, 0));
  EXPECT_FALSE(port_ranges_contain({}, 80));
}

TEST(SubnetText, AFullLengthPrefixIsTheAddressAloneAndHostBitsStay) {
  struct Case {
    Subnet network;
    const char* want;
  } cases[] = {
      {subnet("10.1.2.3", 32), "10.1.2.3"},
      {subnet("10.1.2.3", 24), "10.1.2.3/24"},
      {subnet("10.1.2.3", 0), "10.1.2.3/0"},
      {subnet("2001:db8::1", 128), "2001:db8::1"},
      {subnet("2001:db8::1", 64), "2001:db8::1/64"},
      // An IPv6 prefix of 32 is not the full length of its family.
      {subnet("2001:db8::", 32), "2001:db8::/32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(to_string(c.network), c.want);
  }
}

TEST(ReservedNetworks, ExplainsWhyANetworkCannotBeOffered) {
  struct Case {
    Subnet network;
    std::string want; // empty: may be offered
  } cases[] = {
      {subnet("10.0.0.0", 8), ""},
      {subnet("192.168.1.0", 24), ""},
      {subnet("127.0.0.1", 32),
       "127.0.0.1 cannot be offered: its addresses stand for the machine itself"},
      {subnet("0.0.0.0", 0),
       "0.0.0.0/0 cannot be offered: its addresses stand for the machine itself"},
      {subnet("168.63.129.16", 32),
       "168.63.129.16 cannot be offered: cloud providers hand out credentials there"},
      {subnet("fe80::", 64),
       "fe80::/64 cannot be offered: link-local addresses only count on one cable"},
      {subnet("239.1.2.0", 24),
       "239.1.2.0/24 cannot be offered: its addresses stand for many computers at once"},
      {subnet("2002:c000:204::", 48),
       "2002:c000:204::/48 cannot be offered: its addresses stand for IPv4 addresses; offer "
       "those"},
      {subnet("2001:0:4136:e378::1", 128),
       "2001:0:4136:e378::1 cannot be offered: its addresses stand for IPv4 addresses; offer "
       "those"},
      {subnet("2001:db8::1", 128), ""},
      {subnet("fd00:ec2::254", 128),
       "fd00:ec2::254 cannot be offered: cloud providers hand out credentials there"},
      {subnet("fd12:3456::", 64), ""},
      {subnet("fd12:3456::", 128),
       "fd12:3456:: cannot be offered: its addresses stand for the machine itself"},
      // A network that contains a reserved block overlaps it.
      {subnet("224.0.0.0", 3),
       "224.0.0.0/3 cannot be offered: its addresses stand for many computers at once"},
      // Its address is not the block's start, so a longer block does not lie inside it.
      {subnet("1.2.3.4", 0), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(to_string(c.network));
    auto explained = explain_reserved_network(c.network);
    if (c.want.empty()) {
      ASSERT_TRUE(explained) << explained.error().chain_text();
      EXPECT_EQ(*explained, c.network);
    } else {
      ASSERT_FALSE(explained);
      EXPECT_EQ(explained.error().message(), c.want);
    }
  }
}

TEST(PublicAddresses, KeepsDistinctPublicAddressesSorted) {
  std::vector<std::string> texts = {
      "10.0.0.5",    "203.0.113.7",        "8.8.8.8:41641", "::ffff:8.8.8.8", "not an address",
      "2001:db8::5", "[2606:4700::1]:443", "1.1.1.1",       "100.64.0.1",     "fe80::1"};
  std::vector<IpAddress> want = {IpAddress::parse("1.1.1.1").value(),
                                 IpAddress::parse("8.8.8.8").value(),
                                 IpAddress::parse("2606:4700::1").value()};
  EXPECT_EQ(collect_public_addresses(texts), want);

  std::vector<std::string> example = {"10.0.0.5", "203.0.113.7", "8.8.8.8:41641", "::ffff:8.8.8.8",
                                      "nothing"};
  EXPECT_EQ(collect_public_addresses(example),
            std::vector<IpAddress>{IpAddress::parse("8.8.8.8").value()});
}

TEST(AddressWireForm, FamilyIndexThenRawBytesThenTheVarintPort) {
  const Ipv6Address v6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  testing::expect_wire_form(IpAddress(Ipv4Address{{10, 0, 0, 1}}), "00 0a000001");
  testing::expect_wire_form(IpAddress(v6), "01 20010db8000000000000000000000001");
  testing::expect_wire_form(SocketAddress{Ipv4Address{{9, 9, 9, 9}}, 853}, "00 09090909 d506");
  testing::expect_wire_form(Subnet{v6, 64}, "01 20010db8000000000000000000000001 40");
  testing::expect_every_prefix_fails<SocketAddress>(
      testing::hex("01 20010db8000000000000000000000001 d506"));
  EXPECT_FALSE(decode<IpAddress>(testing::hex("02 0a000001")));
}

TEST(AddressWireForm, AZoneStaysOffTheWire) {
  SocketAddress zoned = SocketAddress::parse("[fe80::1%3]:9").value();
  auto bytes = encode(zoned);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(base::to_hex(*bytes), "01fe800000000000000000000000000001"
                                  "09");
  zoned.scope_id = 0;
  EXPECT_EQ(decode<SocketAddress>(*bytes), zoned);
}

TEST(DnsLabel, TurnsNamesIntoOneLabel) {
  struct Case {
    std::string_view name;
    std::string want;
  } cases[] = {
      {"Ada's Work Laptop", "ada-s-work-laptop"},
      {"ada.lovelace@example.com", "ada-lovelace"},
      {"---", "network"},
      {"", "network"},
      {std::string_view("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqr"),
       "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijk"},
      {"Überraschung Box", "berraschung-box"},
      // The Kelvin sign lower-cases to an ASCII k.
      {"\u212Aelvin", "kelvin"},
      {"  edge--case  ", "edge-case"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dns_label_of_name(c.name), c.want);
  }
}

TEST(DnsLabel, CutTo63BytesLeavesNoTrailingDash) {
  std::string name(62, 'a');
  name += " b";
  EXPECT_EQ(dns_label_of_name(name), std::string(62, 'a'));
}

} // namespace
} // namespace quorvel::proto
