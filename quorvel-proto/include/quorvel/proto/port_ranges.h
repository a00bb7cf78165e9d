#pragma once
// Port ranges of forwarded-port rules, kept in one canonical form so that equal rules
// compare equal.

#include <compare>
#include <cstdint>
#include <string>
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

// The text of a port list: "all" for exactly the one range 1-65535, "none" for no ranges, else
// each range in its order, a single port as its number and a range as "first-last", joined
// by "," without spaces ("22,8000-8100").
std::string format_port_ranges(const PortRanges& ranges);

// Whether `port` lies in one of the ranges (both ends included); port 0 lies in none.
bool port_ranges_contain(const PortRanges& ranges, std::uint16_t port);

} // namespace quorvel::proto
