#include "quorvel/net/network/address_ranges/ipv4_range.h"

#include "../../addresses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::net {
namespace {

using testing::net;

using testing::v4;

std::string text_of(const std::optional<base::Ipv4Address>& range) {
  return range ? base::IpAddress(*range).to_string() : "none";
}

TEST(ChooseIpv4Range, TakesTheFirstFreeRangeInItsOrder) {
  struct Case {
    const char* name;
    std::string block;
    std::optional<std::string> before;
    std::vector<proto::Subnet> others;
    std::string want;
  } cases[] = {
      {"the network's own block", "198.18.32.0", std::nullopt, {}, "198.18.32.0"},
      {"the range chosen before while it is free", "198.18.32.0", "100.96.16.0", {}, "100.96.16.0"},
      {"the block when the earlier range is taken",
       "198.18.32.0",
       "100.96.16.0",
       {net("100.96.16.0", 24)},
       "198.18.32.0"},
      {"a /24 inside the block takes it",
       "198.18.32.0",
       std::nullopt,
       {net("198.18.32.128", 25)},
       "198.18.16.0"},
      {"198.18.0.0/15 on another adapter",
       "198.18.32.0",
       std::nullopt,
       {net("198.18.0.0", 15)},
       "100.96.0.0"},
      {"a /8 counts",
       "198.18.32.0",
       std::nullopt,
       {net("198.0.0.0", 8), net("100.96.0.0", 20)},
       "100.96.16.0"},
      {"a default route never takes a range",
       "198.18.32.0",
       std::nullopt,
       {net("0.0.0.0", 0)},
       "198.18.32.0"},
      {"nor does a /7", "198.18.32.0", std::nullopt, {net("198.0.0.0", 7)}, "198.18.32.0"},
      {"nor does an IPv6 route", "198.18.32.0", std::nullopt, {net("::", 8)}, "198.18.32.0"},
      {"then 172.16.0.0/12",
       "198.18.32.0",
       std::nullopt,
       {net("198.18.0.0", 15), net("100.64.0.0", 10)},
       "172.16.0.0"},
      {"nothing free",
       "198.18.32.0",
       std::nullopt,
       {net("198.18.0.0", 15), net("100.64.0.0", 10), net("172.16.0.0", 12)},
       "none"},
      {"the first and last /20 of the /15 are no candidates",
       "198.19.240.0",
       std::nullopt,
       {net("198.18.16.0", 20), net("198.18.32.0", 19), net("198.18.64.0", 18),
        net("198.18.128.0", 17), net("198.19.0.0", 17), net("198.19.128.0", 18),
        net("198.19.192.0", 19), net("198.19.224.0", 20), net("198.19.240.0", 20)},
       "100.96.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<base::Ipv4Address> before;
    if (c.before) {
      before = v4(*c.before);
    }
    EXPECT_EQ(text_of(choose_ipv4_range(v4(c.block), before, c.others)), c.want);
  }
}

TEST(NetworksOverlap, WhenOneContainsTheOther) {
  EXPECT_TRUE(networks_overlap(net("10.0.0.0", 8), net("10.1.2.0", 24)));
  EXPECT_TRUE(networks_overlap(net("10.1.2.0", 24), net("10.0.0.0", 8)));
  EXPECT_TRUE(networks_overlap(net("0.0.0.0", 0), net("10.1.2.0", 24)));
  EXPECT_FALSE(networks_overlap(net("10.0.0.0", 16), net("10.1.0.0", 16)));
  EXPECT_FALSE(networks_overlap(net("::", 0), net("10.0.0.0", 8)));
  EXPECT_TRUE(networks_overlap(net("fd00::", 8), net("fd12::", 48)));
}

} // namespace
} // namespace quorvel::net
