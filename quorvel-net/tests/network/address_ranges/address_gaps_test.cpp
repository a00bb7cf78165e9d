#include "quorvel/net/network/address_ranges/address_gaps.h"

#include "../../addresses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::net {
namespace {
using Gaps = std::vector<std::string>;

using testing::net;

const proto::Subnet LOOPBACK4 = net("127.0.0.0", 8);
const proto::Subnet LOOPBACK6 = net("::1", 128);

TEST(AddressGaps, LeavesOutWhatTheNetworksCover) {
  struct Case {
    const char* name;
    std::vector<proto::Subnet> networks;
    base::IpFamily family;
    Gaps want;
  } cases[] = {
      {"loopback alone, IPv4",
       {LOOPBACK4, LOOPBACK6},
       base::IpFamily::V4,
       {"0.0.0.0-126.255.255.255", "128.0.0.0-255.255.255.255"}},
      {"loopback alone, IPv6",
       {LOOPBACK4, LOOPBACK6},
       base::IpFamily::V6,
       {"::-::", "::2-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}},
      {"an IPv6 address leaves IPv4 as it was",
       {LOOPBACK4, LOOPBACK6, net("2001:db8::1", 128)},
       base::IpFamily::V4,
       {"0.0.0.0-126.255.255.255", "128.0.0.0-255.255.255.255"}},
      {"no network of the family", {LOOPBACK6}, base::IpFamily::V4, {"0.0.0.0-255.255.255.255"}},
      {"nested and overlapping",
       {net("10.0.0.0", 8), net("10.1.0.0", 16), net("10.0.0.0", 8), net("11.0.0.0", 8),
        net("10.200.0.0", 16)},
       base::IpFamily::V4,
       {"0.0.0.0-9.255.255.255", "12.0.0.0-255.255.255.255"}},
      {"a network that reaches the end",
       {net("240.0.0.0", 4), net("255.255.255.255", 32)},
       base::IpFamily::V4,
       {"0.0.0.0-239.255.255.255"}},
      {"the whole family", {net("0.0.0.0", 0)}, base::IpFamily::V4, {}},
      {"the whole IPv6 family", {net("::", 0)}, base::IpFamily::V6, {}},
      {"a single address at the start",
       {net("0.0.0.0", 32)},
       base::IpFamily::V4,
       {"0.0.0.1-255.255.255.255"}},
      {"a longer prefix counts as the address",
       {net("10.0.0.1", 200)},
       base::IpFamily::V4,
       {"0.0.0.0-10.0.0.0", "10.0.0.2-255.255.255.255"}},
      {"host bits are cleared",
       {net("10.1.2.3", 8)},
       base::IpFamily::V4,
       {"0.0.0.0-9.255.255.255", "11.0.0.0-255.255.255.255"}},
      {"an allowed IPv4 address",
       {LOOPBACK4, LOOPBACK6, net("192.0.2.1", 32)},
       base::IpFamily::V4,
       {"0.0.0.0-126.255.255.255", "128.0.0.0-192.0.2.0", "192.0.2.2-255.255.255.255"}},
      {"the local IPv6 ranges",
       {net("fe80::", 10), net("fc00::", 7), net("ff00::", 8)},
       base::IpFamily::V6,
       {"::-fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
        "fe00::-fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
        "fec0::-feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(address_gaps(c.networks, c.family), c.want);
  }
}

} // namespace
} // namespace quorvel::net
