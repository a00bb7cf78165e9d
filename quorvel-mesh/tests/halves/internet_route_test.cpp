#include "quorvel/mesh/halves/internet_route.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::mesh {

void PrintTo(const InternetRoute& route, std::ostream* out) {
  *out << "{\"" << route.label << "\", kind " << static_cast<int>(route.kind) << "}";
}

namespace {

const base::Ipv4Address LOCAL_V4{{10, 1, 2, 3}};
const base::Ipv6Address LOCAL_V6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}};

sys::Adapter ethernet(std::string name = "eth0") {
  sys::Adapter adapter;
  adapter.name = std::move(name);
  adapter.description = "veth";
  adapter.interface_type = sys::IF_TYPE_ETHERNET;
  adapter.flags = {.up = true, .broadcast = true, .multicast = true};
  adapter.ipv4 = {LOCAL_V4};
  return adapter;
}

TEST(LooksLikeOtherVpnAdapter, JudgesTheAdapterHoldingTheAddress) {
  struct Case {
    const char* name;
    sys::Adapter adapter;
    std::optional<InternetRoute> want;
  };
  auto with = [](auto edit) {
    sys::Adapter adapter = ethernet();
    edit(adapter);
    return adapter;
  };
  const Case cases[] = {
      {"an ordinary adapter", ethernet(), InternetRoute{"eth0", proto::LeavesBy::Network}},
      {"the own adapter by friendly name in any case",
       with([](sys::Adapter& a) { a.friendly_name = "QuorVel"; }),
       InternetRoute{"QuorVel", proto::LeavesBy::QuorvelExit}},
      {"the own adapter by name", with([](sys::Adapter& a) { a.name = "Quorvel0"; }),
       InternetRoute{"Quorvel0", proto::LeavesBy::QuorvelExit}},
      {"a tunnel named as the own adapter is the own adapter", with([](sys::Adapter& a) {
         a.friendly_name = "quorvel";
         a.interface_type = sys::IF_TYPE_TUNNEL;
       }),
       InternetRoute{"quorvel", proto::LeavesBy::QuorvelExit}},
      {"a utun with an address of the benchmark space", with([](sys::Adapter& a) {
         a.name = "utun3";
         a.ipv4.push_back(base::Ipv4Address{{198, 19, 0, 1}});
       }),
       InternetRoute{"utun3", proto::LeavesBy::QuorvelExit}},
      {"a point-to-point link", with([](sys::Adapter& a) { a.flags.point_to_point = true; }),
       InternetRoute{"eth0", proto::LeavesBy::ProbablyOtherVpn}},
      {"a point-to-point loopback is ordinary",
       with([](sys::Adapter& a) { a.flags.point_to_point = a.flags.loopback = true; }),
       InternetRoute{"eth0", proto::LeavesBy::Network}},
      {"a PPP link", with([](sys::Adapter& a) { a.interface_type = sys::IF_TYPE_PPP; }),
       InternetRoute{"eth0", proto::LeavesBy::ProbablyOtherVpn}},
      {"a tunnel type", with([](sys::Adapter& a) { a.interface_type = sys::IF_TYPE_TUNNEL; }),
       InternetRoute{"eth0", proto::LeavesBy::ProbablyOtherVpn}},
      {"a proprietary virtual type",
       with([](sys::Adapter& a) { a.interface_type = sys::IF_TYPE_PROPRIETARY_VIRTUAL; }),
       InternetRoute{"eth0", proto::LeavesBy::ProbablyOtherVpn}},
      {"tun0", with([](sys::Adapter& a) { a.name = "tun0"; }),
       InternetRoute{"tun0", proto::LeavesBy::ProbablyOtherVpn}},
      {"WG12 in capitals", with([](sys::Adapter& a) { a.name = "WG12"; }),
       InternetRoute{"WG12", proto::LeavesBy::ProbablyOtherVpn}},
      {"tun without digits", with([](sys::Adapter& a) { a.name = "tun"; }),
       InternetRoute{"tun", proto::LeavesBy::Network}},
      {"tun0a", with([](sys::Adapter& a) { a.name = "tun0a"; }),
       InternetRoute{"tun0a", proto::LeavesBy::Network}},
      {"tunnel0 is no tunnel name but its label holds the word",
       with([](sys::Adapter& a) { a.name = "tunnel0"; }),
       InternetRoute{"tunnel0", proto::LeavesBy::ProbablyOtherVpn}},
      {"a WireGuard description", with([](sys::Adapter& a) { a.description = "WireGuard"; }),
       InternetRoute{"eth0", proto::LeavesBy::ProbablyOtherVpn}},
      {"a friendly name with a word of another VPN",
       with([](sys::Adapter& a) { a.friendly_name = "Tunnel 2"; }),
       InternetRoute{"Tunnel 2", proto::LeavesBy::ProbablyOtherVpn}},
      {"an empty friendly name gives the name", with([](sys::Adapter& a) { a.friendly_name = ""; }),
       InternetRoute{"eth0", proto::LeavesBy::Network}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(looks_like_other_vpn_adapter({c.adapter}, LOCAL_V4), c.want);
  }
}

TEST(LooksLikeOtherVpnAdapter, FindsTheFirstAdapterOfTheAddressInItsFamily) {
  sys::Adapter first = ethernet("eth0");
  first.ipv4.clear();
  first.ipv6 = {LOCAL_V6};
  sys::Adapter second = ethernet("wg0");
  second.ipv6 = {LOCAL_V6};
  sys::Adapter third = ethernet("eth1");
  const std::vector<sys::Adapter> adapters = {first, second, third};

  EXPECT_EQ(looks_like_other_vpn_adapter(adapters, LOCAL_V6),
            (InternetRoute{"eth0", proto::LeavesBy::Network}));
  EXPECT_EQ(looks_like_other_vpn_adapter(adapters, LOCAL_V4),
            (InternetRoute{"wg0", proto::LeavesBy::ProbablyOtherVpn}));
  // The IPv4 bytes of an IPv6 address are not an IPv4 address.
  EXPECT_EQ(looks_like_other_vpn_adapter(adapters, base::Ipv6Address{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                      0xff, 0xff, 10, 1, 2, 3}}),
            std::nullopt);
  EXPECT_EQ(looks_like_other_vpn_adapter(adapters, base::Ipv4Address{{10, 9, 9, 9}}), std::nullopt);
  EXPECT_EQ(looks_like_other_vpn_adapter({}, LOCAL_V4), std::nullopt);
}

// The probe on this machine's own stack, in a network namespace of a thread of its own (the
// commands the thread runs share it): internet traffic takes the default route, IPv4 first.
TEST(ProbeInternetRoute, JudgesTheAdapterOfTheDefaultRouteAndFallsBackToIPv6) {
  struct Seen {
    std::string skipped;
    std::optional<InternetRoute> none;
    std::optional<InternetRoute> v4;
    std::optional<InternetRoute> v6;
  } seen;
  std::thread worker([&seen] {
    if (unshare(CLONE_NEWNET) != 0) {
      seen.skipped = "cannot make a network namespace (needs root)";
      return;
    }
    auto run = [](const char* commands) {
      return std::system((std::string("(") + commands + ") >/dev/null 2>&1").c_str()) == 0;
    };
    if (!run("ip link set lo up && ip link add eth7 type veth peer name eth8 && "
             "ip link set eth7 alias 'Office link' && ip link set eth7 up && "
             "ip link set eth8 up && ip addr add 10.77.0.1/24 dev eth7 && "
             "ip link add wg3 type veth peer name wg4 && ip link set wg3 up && "
             "ip link set wg4 up && ip -6 addr add fd00:77::1/64 dev wg3 nodad")) {
      seen.skipped = "cannot make adapters with iproute2";
      return;
    }
    seen.none = probe_internet_route();
    if (!run("ip route add default via 10.77.0.254 dev eth7 && "
             "ip -6 route add default via fd00:77::fe dev wg3")) {
      seen.skipped = "cannot add routes with iproute2";
      return;
    }
    seen.v4 = probe_internet_route();
    if (!run("ip route del default")) {
      seen.skipped = "cannot remove a route with iproute2";
      return;
    }
    seen.v6 = probe_internet_route();
  });
  worker.join();
  if (!seen.skipped.empty()) {
    GTEST_SKIP() << seen.skipped;
  }
  EXPECT_EQ(seen.none, std::nullopt);
  EXPECT_EQ(seen.v4, (InternetRoute{"Office link", proto::LeavesBy::Network}));
  EXPECT_EQ(seen.v6, (InternetRoute{"wg3", proto::LeavesBy::ProbablyOtherVpn}));
}

} // namespace
} // namespace quorvel::mesh
