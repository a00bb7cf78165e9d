/*
 * Builds connection statistics by hand, with no network, and checks how they become the list of
 * ways to an agent. Two helpers make direct and relay paths that differ in selection and round
 * trip time; the tests pass them to connection_ways_of and compare the order and the fields of the
 * result. The second test also matches paths to network adapters, both through that list and by
 * calling direct_path_adapter itself.
 */
#include "quorvel/mesh/agent_client/connection_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

using namespace std::chrono_literals;

// Direct paths start from this address, and the adapter test gives the same one to its adapter;
// that equality is what makes them match.
const base::Ipv4Address LOCAL{{10, 0, 0, 2}};

transport::PathStats direct_path(bool selected, std::chrono::milliseconds rtt,
                                 const char* remote = "192.0.2.7:4433") {
  transport::PathStats path;
  path.kind = transport::PathKind::Direct;
  path.remote = base::SocketAddress::parse(remote).value();
  path.local = {LOCAL, 5000};
  path.selected = selected;
  path.rtt = rtt;
  return path;
}

// The remote and local addresses stay at their defaults, as a relay path is told by its URL.
transport::PathStats relay_path(bool selected, std::chrono::milliseconds rtt) {
  transport::PathStats path;
  path.kind = transport::PathKind::Relay;
  path.relay = transport::RelayUrl::parse("https://relay.example").value();
  path.selected = selected;
  path.rtt = rtt;
  return path;
}

// A way as the table writes it: address, relayed, in use.
struct Way {
  std::string address;
  bool relay;
  bool in_use;
  friend bool operator==(const Way&, const Way&) = default;
};

TEST(ConnectionWays, TheWayInUseComesFirstThenDirectOnesThenTheFasterOnes) {
  struct Case {
    const char* name;
    std::vector<transport::PathStats> paths;
    std::vector<Way> ways;
  };
  const std::string relay = transport::RelayUrl::parse("https://relay.example").value().text();
  // The inputs are listed out of order on purpose. In the third case the relay comes first at 80
  // ms because it is in use, then the direct path of 20 ms goes before the one of 50 ms.
  const Case cases[] = {
      {"only a relay", {relay_path(true, 80ms)}, {{relay, true, true}}},
      {"a direct path in use and a relay",
       {relay_path(false, 10ms), direct_path(true, 30ms)},
       {{"192.0.2.7:4433", false, true}, {relay, true, false}}},
      {"a relay in use and two direct paths",
       {direct_path(false, 50ms, "192.0.2.8:1"), relay_path(true, 80ms),
        direct_path(false, 20ms, "192.0.2.9:2")},
       {{relay, true, true}, {"192.0.2.9:2", false, false}, {"192.0.2.8:1", false, false}}},
      {"no path yet", {}, {}},
  };
  for (const Case& one : cases) {
    transport::ConnectionStats stats;
    stats.paths = one.paths;
    std::vector<Way> ways;
    // Without a list of adapters no way can name the one it leaves by, so leaves_by must be empty
    // even for direct paths.
    for (const ConnectionWay& way : connection_ways_of(stats, nullptr)) {
      ways.push_back({way.address, way.relay, way.in_use});
      EXPECT_EQ(way.leaves_by, std::nullopt) << one.name;
    }
    EXPECT_EQ(ways, one.ways) << one.name;
  }
}

TEST(ConnectionWays, ADirectPathLeavesByTheAdapterOfItsLocalAddress) {
  sys::Adapter wireguard;
  wireguard.name = "wg0";
  wireguard.ipv4 = {LOCAL};
  const std::vector<sys::Adapter> adapters = {wireguard};
  transport::ConnectionStats stats;
  // The relay is given first, but the selected direct path sorts before it, so ways[0] is the
  // direct one.
  stats.paths = {relay_path(false, 80ms), direct_path(true, 30ms)};
  const std::vector<ConnectionWay> ways = connection_ways_of(stats, &adapters);
  ASSERT_EQ(ways.size(), 2u);
  EXPECT_EQ(ways[0].leaves_by, (proto::Adapter{"wg0", proto::AdapterKind::OtherVpn}));
  EXPECT_EQ(ways[0].round_trip, 30ms);
  EXPECT_EQ(ways[1].leaves_by, std::nullopt);

  // An address no adapter holds, and a path to no address, leave by nothing known.
  transport::PathStats elsewhere = direct_path(true, 30ms);
  elsewhere.local = {base::Ipv4Address{{10, 9, 9, 9}}, 5000};
  EXPECT_EQ(direct_path_adapter(elsewhere, adapters), std::nullopt);
  // The local address still belongs to wg0 here, so it is the unspecified remote address alone
  // that leaves the path without an adapter.
  transport::PathStats nowhere = direct_path(true, 30ms, "0.0.0.0:4433");
  EXPECT_EQ(direct_path_adapter(nowhere, adapters), std::nullopt);
}

} // namespace
} // namespace quorvel::mesh
