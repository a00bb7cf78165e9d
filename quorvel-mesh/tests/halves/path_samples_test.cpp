#include "quorvel/mesh/halves/path_samples.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

using namespace std::chrono_literals;

const base::Ipv4Address LOCAL{{10, 0, 0, 2}};

transport::PathStats direct_path(bool selected, base::IpAddress local = LOCAL) {
  transport::PathStats path;
  path.kind = transport::PathKind::Direct;
  path.remote = base::SocketAddress::parse("192.0.2.7:4433").value();
  path.local = {local, 5000};
  path.selected = selected;
  path.rtt = 30ms;
  return path;
}

transport::PathStats relay_path(bool selected, std::optional<std::string> url) {
  transport::PathStats path;
  path.kind = transport::PathKind::Relay;
  if (url) {
    path.relay = transport::RelayUrl::parse(*url).value();
  }
  path.selected = selected;
  path.rtt = 80ms;
  return path;
}

transport::ConnectionStats stats_of(std::vector<transport::PathStats> paths) {
  transport::ConnectionStats stats;
  stats.paths = std::move(paths);
  stats.tx_bytes = 1200;
  stats.rx_bytes = 3400;
  stats.tx_packets = 5;
  stats.rx_packets = 6;
  return stats;
}

proto::Half half_of(const transport::ConnectionStats& stats,
                    const std::vector<sys::Adapter>* adapters) {
  return half_from_samples(collect_path_samples(stats, adapters),
                           HalfFacts{.connection = 3,
                                     .other = proto::MapDeviceKind{proto::MapDeviceKind::Control{}},
                                     .traffic = traffic_of(stats)});
}

TEST(PathSamples, TheSelectedPathGivesTheWayAndTheRoundTrip) {
  sys::Adapter wireguard;
  wireguard.name = "wg0";
  wireguard.ipv4 = {LOCAL};
  const std::vector<sys::Adapter> adapters = {wireguard};
  struct Case {
    const char* name;
    std::vector<transport::PathStats> paths;
    const std::vector<sys::Adapter>* adapters;
    proto::Way way;
    bool direct_open;
    std::optional<std::uint32_t> rtt_ms;
    proto::LeavesBy way_leaves_by;
  };
  const Case cases[] = {
      {"no path selected",
       {direct_path(false)},
       &adapters,
       proto::Way{proto::Way::None{}},
       true,
       std::nullopt,
       proto::LeavesBy::Unknown},
      {"a direct path through another VPN's adapter",
       {relay_path(false, "https://relay.example"), direct_path(true)},
       &adapters,
       proto::Way{proto::Way::Direct{}},
       true,
       30,
       proto::LeavesBy::ProbablyOtherVpn},
      {"a direct path, adapters not listed",
       {direct_path(true)},
       nullptr,
       proto::Way{proto::Way::Direct{}},
       true,
       30,
       proto::LeavesBy::Unknown},
      {"a direct path from a socket bound to all addresses",
       {direct_path(true, base::IpAddress::unspecified(base::IpFamily::V4))},
       &adapters,
       proto::Way{proto::Way::Direct{}},
       true,
       30,
       proto::LeavesBy::Unknown},
      {"a relay path",
       {relay_path(true, "https://relay.example:8443/r"), direct_path(false)},
       &adapters,
       proto::Way{proto::Way::Relayed{"https://relay.example:8443/r"}},
       true,
       80,
       proto::LeavesBy::Unknown},
      {"a relay path without an address",
       {relay_path(true, std::nullopt)},
       &adapters,
       proto::Way{proto::Way::Relayed{""}},
       false,
       80,
       proto::LeavesBy::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const proto::Half half = half_of(stats_of(c.paths), c.adapters);
    EXPECT_EQ(half.way, c.way);
    EXPECT_EQ(half.direct_open, c.direct_open);
    EXPECT_EQ(half.rtt_ms, c.rtt_ms);
    EXPECT_EQ(half.way_leaves_by, c.way_leaves_by);
    EXPECT_EQ(
        half.traffic,
        (proto::Traffic{.tx_bytes = 1200, .rx_bytes = 3400, .tx_packets = 5, .rx_packets = 6}));
  }
}

TEST(PathSamples, TheSelectedPathTakesTheConnectionsEstimateInWholeMilliseconds) {
  struct Case {
    std::chrono::nanoseconds smoothed;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {
      {0ns, 30},
      {1'999'999ns, 1},
      {std::chrono::hours(24 * 365 * 200), 4294967295U},
  };
  for (const Case& c : cases) {
    transport::ConnectionStats stats = stats_of({direct_path(true)});
    stats.smoothed_rtt = c.smoothed;
    EXPECT_EQ(half_of(stats, nullptr).rtt_ms, c.want) << c.smoothed.count();
  }
}

TEST(PathSamples, SamplesNameEachPathsAddressAndItsLocalAddress) {
  const std::vector<PathSample> samples = collect_path_samples(
      stats_of({relay_path(false, "https://relay.example"), direct_path(true)}), nullptr);
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].address_text, "https://relay.example");
  EXPECT_TRUE(samples[0].not_direct);
  EXPECT_EQ(samples[0].local_address, std::nullopt);
  EXPECT_EQ(samples[1].address_text, "192.0.2.7:4433");
  EXPECT_FALSE(samples[1].not_direct);
  EXPECT_EQ(samples[1].local_address, base::IpAddress(LOCAL));
  EXPECT_EQ(selected_sample(samples), &samples[1]);
}

} // namespace
} // namespace quorvel::mesh
