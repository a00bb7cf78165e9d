#include "quorvel/proto/port_ranges.h"

#include <algorithm>

namespace quorvel::proto {

PortRanges normalize_port_ranges(PortRanges ranges) {
  std::erase_if(
      ranges, [](const PortRange& range) { return range.first == 0 || range.first > range.last; });
  std::sort(ranges.begin(), ranges.end());
  PortRanges merged;
  for (const PortRange& range : ranges) {
    // Counted in a wider type, so 65535 + 1 does not wrap to 0.
    if (!merged.empty() && std::uint32_t{range.first} <= std::uint32_t{merged.back().last} + 1) {
      merged.back().last = std::max(merged.back().last, range.last);
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

} // namespace quorvel::proto
