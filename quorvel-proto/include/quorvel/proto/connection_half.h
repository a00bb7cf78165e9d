#pragma once
// One side's view of a connection: its half, as devices report it to the control plane on
// the watch stream and as the connection map hands it back to admins' apps.
//
// Wire layout of `Half`, fields in order:
//
//     connection          varint (the connection id, below 2^53)
//     other               MapDeviceKind: 0 + 32 raw key bytes | 1 | 2
//     way                 0 None | 1 Direct | 2 Relayed + relay string | 3 Unknown
//     direct_open         bool
//     rtt_ms              0 | 1 + varint
//     way_leaves_by       LeavesBy index
//     internet_leaves_by  LeavesBy index
//     state               HalfState index
//     traffic             tx_bytes, rx_bytes, tx_packets, rx_packets: four varints
//
// A device never writes `Way::Unknown`, `MapDeviceKind::Unknown` or `HalfState::Unknown`;
// other holders of halves (the control plane's store) may.

#include "quorvel/proto/codec.h"
#include "quorvel/proto/device.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace quorvel::proto {

// The id that both sides derive from the connection's TLS session; below 2^53.
using ConnectionId = std::uint64_t;

// The way a connection takes now.
struct Way {
  // No path is selected.
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  // The selected path is a direct IP path.
  struct Direct {
    friend bool operator==(const Direct&, const Direct&) = default;
  };
  struct Relayed {
    // The relay's address reduced to what may be shown (no user part, query or fragment), or
    // empty.
    std::string relay;
    friend bool operator==(const Relayed&, const Relayed&) = default;
  };
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };

  std::variant<None, Direct, Relayed, Unknown> value;

  friend bool operator==(const Way&, const Way&) = default;
};

// Where traffic leaves this computer.
enum class LeavesBy {
  // An ordinary adapter.
  Network,
  // An adapter that looks like another VPN.
  ProbablyOtherVpn,
  // The system's own adapter: traffic goes through an exit machine of the network.
  QuorvelExit,
  Unknown,
};
constexpr std::uint32_t variant_count(LeavesBy) {
  return 4;
}

enum class HalfState { Open, Closed, Unknown };
constexpr std::uint32_t variant_count(HalfState) {
  return 3;
}

// Counters of a connection since it opened, summed over all its paths.
struct Traffic {
  // UDP payload bytes.
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  // UDP datagrams.
  std::uint64_t tx_packets = 0;
  std::uint64_t rx_packets = 0;

  friend bool operator==(const Traffic&, const Traffic&) = default;
};

struct Half {
  ConnectionId connection = 0;
  MapDeviceKind other;
  Way way;
  // At least one of the connection's paths is a direct IP path.
  bool direct_open = false;
  // Round-trip time of the selected path in whole milliseconds; absent without one.
  std::optional<std::uint32_t> rtt_ms;
  // For a `Direct` way: how the selected path's local address leaves this computer.
  LeavesBy way_leaves_by = LeavesBy::Unknown;
  // Where this computer's internet traffic leaves.
  LeavesBy internet_leaves_by = LeavesBy::Unknown;
  // `Closed` only in the last report of a connection.
  HalfState state = HalfState::Open;
  Traffic traffic;

  friend bool operator==(const Half&, const Half&) = default;
};

// Encoded and decoded by code compiled once, in connection_half.cpp, rather than in every file that
// sends or reads these messages.
extern template base::Result<void> encode_value(Writer&, const Way&);
extern template base::Result<void> decode_value(Reader&, Way&);
extern template base::Result<void> encode_value(Writer&, const Half&);
extern template base::Result<void> decode_value(Reader&, Half&);

} // namespace quorvel::proto
