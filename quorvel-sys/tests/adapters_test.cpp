/*
 * Lists network adapters and asks which source address a route would take, first on the machine as
 * it stands and then with adapters made for the purpose. The first two tests lean on loopback. The
 * third moves a thread into a network namespace, makes a veth pair and a tun adapter there, and
 * checks what the thread gathered once it has ended. It skips itself where the namespace or the
 * adapters cannot be made.
 */
#include "quorvel/sys/adapters.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

namespace quorvel::sys {
namespace {

const Adapter* find_adapter(const std::vector<Adapter>& adapters, const std::string& name) {
  auto found = std::ranges::find(adapters, name, &Adapter::name);
  // The pointer leads into `adapters`, so that vector must outlive it.
  return found == adapters.end() ? nullptr : &*found;
}

base::Ipv4Address v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return base::Ipv4Address{{a, b, c, d}};
}

TEST(Adapters, ListTheLoopbackAdapterWithItsTypeFlagsAndAddress) {
  auto listed = list_adapters();
  ASSERT_TRUE(listed) << listed.error().chain_text();
  auto loopback = std::ranges::find_if(*listed, [](const Adapter& adapter) {
    return std::ranges::find(adapter.ipv4, v4(127, 0, 0, 1)) != adapter.ipv4.end();
  });
  ASSERT_NE(loopback, listed->end());
  EXPECT_EQ(loopback->interface_type, IF_TYPE_LOOPBACK);
  EXPECT_TRUE(loopback->flags.loopback);
  EXPECT_TRUE(loopback->flags.up);
  EXPECT_FALSE(loopback->flags.point_to_point);
}

TEST(Adapters, TheRouteToALoopbackAddressLeavesFromLoopback) {
  auto source = route_source_address({base::IpAddress::loopback(base::IpFamily::V4), 9});
  ASSERT_TRUE(source) << source.error().chain_text();
  EXPECT_TRUE(source->is_loopback());
}

// Adapters of two kinds, made in a network namespace of a thread of their own: the alias
// is the friendly name, the link kind the description, and the hardware type gives the
// interface type.
TEST(Adapters, DescribeVethAndTunAdaptersInANamespace) {
  // The thread just gathers; the checks wait until after the join, since a failed ASSERT inside
  // the lambda would leave the lambda and not the test.
  struct Seen {
    std::string skipped;
    base::Result<std::vector<Adapter>> adapters = std::vector<Adapter>{};
    base::Result<base::IpAddress> source = base::IpAddress();
    base::Result<base::IpAddress> unroutable = base::IpAddress();
  } seen;
  std::thread worker([&seen] {
    // unshare() moves the calling thread alone, so the rest of the test program keeps its network.
    if (unshare(CLONE_NEWNET) != 0) {
      seen.skipped = "cannot make a network namespace (needs root)";
      return;
    }
    // Commands run by this thread inherit its namespace.
    const char* setup = "(ip link set lo up && ip link add eth7 type veth peer name eth8 && "
                        "ip link set eth7 alias 'Office link' && ip link set eth7 up && "
                        "ip addr add 10.77.0.1/24 dev eth7 && "
                        "ip tuntap add dev tun7 mode tun && ip addr add 10.78.0.1/24 dev tun7) "
                        ">/dev/null 2>&1";
    if (std::system(setup) != 0) {
      seen.skipped = "cannot make adapters with iproute2";
      return;
    }
    seen.adapters = list_adapters();
    seen.source = route_source_address({base::Ipv4Address{{10, 77, 0, 9}}, 9});
    seen.unroutable = route_source_address({base::Ipv4Address{{192, 0, 2, 1}}, 9});
  });
  // `seen` is read without a lock, which holds because the thread has ended by then.
  worker.join();
  if (!seen.skipped.empty()) {
    GTEST_SKIP() << seen.skipped;
  }
  ASSERT_TRUE(seen.adapters) << seen.adapters.error().chain_text();
  const Adapter* veth = find_adapter(*seen.adapters, "eth7");
  const Adapter* tun = find_adapter(*seen.adapters, "tun7");
  const Adapter* loopback = find_adapter(*seen.adapters, "lo");
  ASSERT_NE(veth, nullptr);
  ASSERT_NE(tun, nullptr);
  ASSERT_NE(loopback, nullptr);

  EXPECT_EQ(veth->friendly_name, "Office link");
  EXPECT_EQ(veth->description, "veth");
  EXPECT_EQ(veth->interface_type, IF_TYPE_ETHERNET);
  EXPECT_TRUE(veth->flags.up);
  EXPECT_TRUE(veth->flags.broadcast);
  EXPECT_EQ(veth->ipv4, std::vector{v4(10, 77, 0, 1)});

  EXPECT_EQ(tun->friendly_name, std::nullopt);
  EXPECT_EQ(tun->description, "tun");
  EXPECT_EQ(tun->interface_type, IF_TYPE_TUNNEL);
  EXPECT_TRUE(tun->flags.point_to_point);
  // The setup gives tun7 an address but does not set it up: an adapter that is down is still
  // listed, with its address.
  EXPECT_FALSE(tun->flags.up);
  EXPECT_EQ(tun->ipv4, std::vector{v4(10, 78, 0, 1)});

  EXPECT_EQ(loopback->friendly_name, std::nullopt);
  EXPECT_EQ(loopback->description, std::nullopt);

  ASSERT_TRUE(seen.source) << seen.source.error().chain_text();
  EXPECT_EQ(*seen.source, base::IpAddress(v4(10, 77, 0, 1)));
  // The namespace has no default route.
  EXPECT_FALSE(seen.unroutable);
}

} // namespace
} // namespace quorvel::sys
