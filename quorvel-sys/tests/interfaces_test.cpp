/*
 * Reads the machine's interface addresses and checks the entry that carries the IPv4 loopback
 * address, so it needs a host whose loopback interface is up.
 */
#include "quorvel/sys/interfaces.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvel::sys {
namespace {

TEST(Interfaces, ListTheLoopbackAddressOfTheLoopbackInterface) {
  auto listed = list_interface_addresses();
  ASSERT_TRUE(listed) << listed.error().chain_text();
  auto loopback = std::ranges::find_if(*listed, [](const InterfaceAddress& entry) {
    return entry.address == base::IpAddress::loopback(base::IpFamily::V4);
  });
  ASSERT_NE(loopback, listed->end());
  EXPECT_TRUE(loopback->loopback);
  EXPECT_TRUE(loopback->up);
  EXPECT_FALSE(loopback->name.empty());
  // The kernel numbers interfaces from 1; 0 means no interface.
  EXPECT_NE(loopback->index, 0u);
  EXPECT_EQ(loopback->prefix_length, 8);
}

} // namespace
} // namespace quorvel::sys
