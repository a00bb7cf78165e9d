#pragma once
// What a connection's half is made of: a reading of each of its paths, and the half those
// readings give.

#include "quorvel/mesh/halves/internet_route.h"

#include "quorvel/transport/endpoint/connection.h"

#include "quorvel/proto/connection_half.h"

#include "quorvel/sys/adapters.h"

#include "quorvel/base/ip_address.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::mesh {

// The address text of a path that has no address of its own.
inline constexpr std::string_view ANOTHER_TRANSPORT = "another transport";

struct PathSample {
  // A relay path's relay address, a direct path's remote socket address, as text.
  std::string address_text;
  // The judgement of the adapter holding a direct path's local address, when adapters were
  // listed and the address is known.
  std::optional<InternetRoute> leaves;
  std::chrono::nanoseconds rtt{0};
  // Every path but a direct IP path.
  bool not_direct = false;
  // The one path the connection uses now.
  bool selected = false;
  // The local address of a direct path when the socket is bound to one; else nothing.
  std::optional<base::IpAddress> local_address;

  friend bool operator==(const PathSample&, const PathSample&) = default;
};

// One sample per path of `stats`. With `adapters`, direct paths carry their judgement.
std::vector<PathSample> collect_path_samples(const transport::ConnectionStats& stats,
                                             const std::vector<sys::Adapter>* adapters);

// The selected sample, if any.
const PathSample* selected_sample(const std::vector<PathSample>& samples);

// The half that `samples` give: the way, round trip and direct path of the selected sample,
// with the fields the samples do not hold passed in.
struct HalfFacts {
  proto::ConnectionId connection = 0;
  proto::MapDeviceKind other;
  std::optional<InternetRoute> internet_route;
  proto::Traffic traffic;
  proto::HalfState state = proto::HalfState::Open;
};
proto::Half half_from_samples(const std::vector<PathSample>& samples, HalfFacts facts);

// The connection's counters, summed over its paths.
proto::Traffic traffic_of(const transport::ConnectionStats& stats);

} // namespace quorvel::mesh
