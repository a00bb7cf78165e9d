/*
 * Suggests ports for the form: first those that a rule names singly, then well-known ones that the
 * ranges also allow. With the ranges 22 and 8000-9000, 22 comes first, and 8080 would follow if it
 * is among the well-known ports.
 */
#include "quorvel/desktop/ports/port_quick_picks.h"

#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/ports/well_known_services.h"

#include <algorithm>

namespace quorvel::desktop::ports {

std::vector<std::uint16_t> single_port_rules(const proto::PortRanges& ranges) {
  std::vector<std::uint16_t> ports;
  for (const proto::PortRange& range : ranges) {
    if (range.first == range.last) {
      ports.push_back(range.first);
    }
  }
  return ports;
}

std::vector<std::uint16_t> port_quick_picks(const proto::PortRanges& ranges) {
  std::vector<std::uint16_t> picks = single_port_rules(ranges);
  // The test for duplicates looks at this fixed copy while picks grows, so a port named by a rule
  // is not offered again as a well-known one.
  const std::vector<std::uint16_t> singles = picks;
  for (std::uint16_t port : WELL_KNOWN_QUICK_PICKS) {
    if (proto::port_ranges_contain(ranges, port) &&
        std::find(singles.begin(), singles.end(), port) == singles.end()) {
      picks.push_back(port);
    }
  }
  return picks;
}

void add_form_caption(std::string_view text) {
  kit::add_colored_label(text, kit::MUTED);
}

void offer_port_quick_picks(const proto::PortRanges& ranges, std::string& port_text) {
  const std::vector<std::uint16_t> picks = port_quick_picks(ranges);
  if (!picks.empty()) {
    show_port_quick_picks(picks, port_text);
  }
}

} // namespace quorvel::desktop::ports
