/*
 * Turns a connection's transport statistics into the half that gets reported. collect_path_samples
 * reduces each path to what a half needs, and half_from_samples takes the way and round trip from
 * the selected sample and the rest from the given facts. Without a selected sample the half has no
 * way and no round trip.
 */
#include "quorvel/mesh/halves/path_samples.h"

#include "quorvel/mesh/halves/half_change.h"

#include <cstdint>
#include <limits>

namespace quorvel::mesh {
namespace {

// Drops the fraction, so 1.9 ms gives 1 and 0.4 ms gives 0. Negative times become 0, and times too
// long for 32 bits become the largest value.
std::uint32_t whole_milliseconds(std::chrono::nanoseconds rtt) {
  constexpr auto MAX = std::numeric_limits<std::uint32_t>::max();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count();
  if (ms < 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(ms) > MAX ? MAX : static_cast<std::uint32_t>(ms);
}

} // namespace

// Without an adapter list the samples carry no leaving adapter, which half_from_samples later
// reports as Unknown.
std::vector<PathSample> collect_path_samples(const transport::ConnectionStats& stats,
                                             const std::vector<sys::Adapter>* adapters) {
  std::vector<PathSample> samples;
  samples.reserve(stats.paths.size());
  for (const transport::PathStats& path : stats.paths) {
    PathSample sample;
    sample.selected = path.selected;
    // A path that packets take now is measured best by the connection's own estimate; the
    // others by their latest probe.
    sample.rtt = path.selected && stats.smoothed_rtt.count() > 0 ? stats.smoothed_rtt : path.rtt;
    switch (path.kind) {
    case transport::PathKind::Relay:
      sample.not_direct = true;
      sample.address_text = path.relay ? path.relay->text() : std::string(ANOTHER_TRANSPORT);
      break;
    case transport::PathKind::Direct:
      sample.address_text = path.remote.to_string();
      // An unspecified local address belongs to no adapter, so there is nothing to look up.
      if (!path.local.ip.is_unspecified()) {
        sample.local_address = path.local.ip;
        if (adapters != nullptr) {
          sample.leaves = looks_like_other_vpn_adapter(*adapters, path.local.ip);
        }
      }
      break;
    }
    samples.push_back(std::move(sample));
  }
  return samples;
}

// The pointer leads into the given vector and is valid only while that vector is unchanged.
const PathSample* selected_sample(const std::vector<PathSample>& samples) {
  for (const PathSample& sample : samples) {
    if (sample.selected) {
      return &sample;
    }
  }
  return nullptr;
}

proto::Half half_from_samples(const std::vector<PathSample>& samples, HalfFacts facts) {
  proto::Half half;
  half.connection = facts.connection;
  half.other = facts.other;
  half.traffic = facts.traffic;
  half.state = facts.state;
  half.internet_leaves_by =
      facts.internet_route ? facts.internet_route->kind : proto::LeavesBy::Unknown;
  half.way = proto::Way{proto::Way::None{}};
  if (const PathSample* selected = selected_sample(samples)) {
    half.rtt_ms = whole_milliseconds(selected->rtt);
    if (selected->not_direct) {
      // Text without a scheme is no relay URL, so the way is still Relayed but with an empty text.
      const bool is_url = selected->address_text.find("://") != std::string::npos;
      half.way = proto::Way{
          proto::Way::Relayed{is_url ? strip_relay_url(selected->address_text) : std::string()}};
    } else {
      half.way = proto::Way{proto::Way::Direct{}};
      half.way_leaves_by = selected->leaves ? selected->leaves->kind : proto::LeavesBy::Unknown;
    }
  }
  // Looks at all samples, not just the selected one: a relayed connection with a direct path
  // beside it has direct_open set.
  for (const PathSample& sample : samples) {
    half.direct_open = half.direct_open || !sample.not_direct;
  }
  return half;
}

proto::Traffic traffic_of(const transport::ConnectionStats& stats) {
  return proto::Traffic{.tx_bytes = stats.tx_bytes,
                        .rx_bytes = stats.rx_bytes,
                        .tx_packets = stats.tx_packets,
                        .rx_packets = stats.rx_packets};
}

} // namespace quorvel::mesh
