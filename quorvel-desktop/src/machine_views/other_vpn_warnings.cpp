#include "quorvel/desktop/machine_views/other_vpn_warnings.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::desktop {

namespace {

bool is_other_vpn(const std::optional<proto::Adapter>& adapter) {
  return adapter && adapter->kind == proto::AdapterKind::OtherVpn;
}

} // namespace

std::vector<std::string> describe_other_vpn_route(const mesh::ConnectionCheckReport& report) {
  std::vector<std::string> notes;
  const bool here_through_vpn = is_other_vpn(report.here_internet);
  if (here_through_vpn) {
    notes.push_back(fmt::format("This computer's internet traffic goes through another VPN ({}), "
                                "and Quorvel's connections go through it too.",
                                report.here_internet->name));
  }
  if (is_other_vpn(report.machine_internet)) {
    notes.push_back(fmt::format("The machine's internet traffic goes through another VPN ({}), "
                                "and Quorvel's connections to it go through it too.",
                                report.machine_internet->name));
  }
  const auto in_use = std::find_if(report.ways.begin(), report.ways.end(),
                                   [](const mesh::ConnectionWay& way) { return way.in_use; });
  if (in_use == report.ways.end()) {
    return notes;
  }
  if (in_use->relay) {
    const bool direct_open = std::any_of(report.ways.begin(), report.ways.end(),
                                         [](const mesh::ConnectionWay& way) { return !way.relay; });
    notes.emplace_back(direct_open ? "A direct way is open, but the relay is used now."
                                   : "No direct way was found, so everything goes through the "
                                     "relay. See docs/OTHER-VPNS.md for why that can be.");
  } else if (is_other_vpn(in_use->leaves_by) && !here_through_vpn) {
    notes.push_back(fmt::format("The direct way leaves this computer through another VPN ({}).",
                                in_use->leaves_by->name));
  }
  return notes;
}

} // namespace quorvel::desktop
