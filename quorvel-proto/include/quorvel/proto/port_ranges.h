#pragma once
// Port ranges of forwarded-port rules, kept in one canonical form so that equal rules
// compare equal.

#include <compare>
#include <cstdint>
#include <vector>

namespace quorvel::proto {

struct PortRange {
  std::uint16_t first;
  std::uint16_t last;
  friend auto operator<=>(const PortRange&, const PortRange&) = default;
};

using PortRanges = std::vector<PortRange>;

// Drops pairs that start at 0 or end before they start, sorts, and merges pairs that overlap
// or touch (80-90 and 91-100 become 80-100).
PortRanges normalize_port_ranges(PortRanges ranges);

} // namespace quorvel::proto
