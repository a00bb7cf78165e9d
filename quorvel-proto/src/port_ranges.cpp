#include "quorvel/proto/port_ranges.h"

#include <fmt/format.h>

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

std::string format_port_ranges(const PortRanges& ranges) {
  if (ranges.empty()) {
    return "none";
  }
  if (ranges.size() == 1 && ranges.front().first == 1 && ranges.front().last == 65535) {
    return "all";
  }
  std::string text;
  for (const PortRange& range : ranges) {
    if (!text.empty()) {
      text += ',';
    }
    text += range.first == range.last ? fmt::format("{}", range.first)
                                      : fmt::format("{}-{}", range.first, range.last);
  }
  return text;
}

bool port_ranges_contain(const PortRanges& ranges, std::uint16_t port) {
  return std::ranges::any_of(ranges, [port](const PortRange& range) {
    return port != 0 && range.first <= port && port <= range.last;
  });
}

} // namespace quorvel::proto
