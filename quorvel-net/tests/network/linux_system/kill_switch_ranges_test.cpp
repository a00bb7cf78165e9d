/*
 * Checks the address ranges that the kill switch blocks, worked out from its settings. The result
 * holds separate lists for IPv4 and IPv6, and the tests compare them as text: whatever is let
 * through shows up as a hole between two neighbouring ranges. The cases go from empty settings to
 * own networks with one allowed address, and then to an allowed local network.
 */
#include "quorvel/net/network/linux_system/kill_switch_ranges.h"

#include "../../addresses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::net {
namespace {
using testing::address;
using testing::net;

std::vector<std::string> texts(const std::vector<sys::AddressRange>& ranges) {
  std::vector<std::string> out;
  for (const sys::AddressRange& range : ranges) {
    out.push_back(range.first.to_string() + "-" + range.last.to_string());
  }
  return out;
}

TEST(KillSwitchRanges, BlockAllButLoopbackTheOwnRangesAndWhatIsAllowed) {
  const std::vector<std::string> all_but_loopback4{"0.0.0.0-126.255.255.255",
                                                   "128.0.0.0-255.255.255.255"};
  // IPv6 loopback is the single address ::1, so the list restarts at ::2, and :: is left as a
  // range of one address.
  const std::vector<std::string> all_but_loopback6{"::-::",
                                                   "::2-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"};

  const sys::KillSwitchRanges bare = kill_switch_ranges({}, {});
  EXPECT_EQ(texts(bare.local4), all_but_loopback4);
  EXPECT_EQ(texts(bare.local6), all_but_loopback6);
  EXPECT_EQ(texts(bare.far4), all_but_loopback4);
  EXPECT_EQ(texts(bare.far6), all_but_loopback6);
  // Two more holes here: fe80::/10, which runs up to febf, and ff02::/16, the link-local multicast
  // addresses.
  EXPECT_EQ(texts(bare.near6),
            (std::vector<std::string>{"::-::", "::2-fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                                      "fec0::-ff01:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                                      "ff03::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}));

  // The private network's own ranges send freely; an allowed address of one family leaves the
  // other family's ranges as they were.
  const sys::KillSwitchRanges own = kill_switch_ranges(
      {false, {address("192.0.2.7")}, {net("198.18.16.0", 20), net("fd12:3456:789a::", 48)}}, {});
  EXPECT_EQ(texts(own.local4),
            (std::vector<std::string>{"0.0.0.0-126.255.255.255", "128.0.0.0-198.18.15.255",
                                      "198.18.32.0-255.255.255.255"}));
  EXPECT_EQ(texts(own.local6),
            (std::vector<std::string>{"::-::", "::2-fd12:3456:7899:ffff:ffff:ffff:ffff:ffff",
                                      "fd12:3456:789b::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}));
  EXPECT_EQ(texts(own.far4),
            (std::vector<std::string>{"0.0.0.0-126.255.255.255", "128.0.0.0-192.0.2.6",
                                      "192.0.2.8-255.255.255.255"}));
  EXPECT_EQ(texts(own.far6), all_but_loopback6);

  // With the local network allowed, its ranges leave the far ones.
  const sys::KillSwitchRanges lan = kill_switch_ranges({true, {}, {}}, {});
  // The holes are 10/8, loopback, 169.254/16, 172.16/12, 192.168/16, multicast 224/4 and the
  // broadcast address, which is why the last range ends at 255.255.255.254.
  EXPECT_EQ(texts(lan.far4),
            (std::vector<std::string>{"0.0.0.0-9.255.255.255", "11.0.0.0-126.255.255.255",
                                      "128.0.0.0-169.253.255.255", "169.255.0.0-172.15.255.255",
                                      "172.32.0.0-192.167.255.255", "192.169.0.0-223.255.255.255",
                                      "240.0.0.0-255.255.255.254"}));
  // fc00::/7 covers fc00 to fdff, fe80::/10 ends at febf, and multicast ff00::/8 reaches the top.
  EXPECT_EQ(texts(lan.far6),
            (std::vector<std::string>{"::-::", "::2-fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                                      "fe00::-fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                                      "fec0::-feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}));
}

} // namespace
} // namespace quorvel::net
