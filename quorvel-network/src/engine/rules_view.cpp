/*
 * Turns the rules document into the view of a single device: the subnet ports it may reach, the
 * routes and machines that lead there, and the exits it may use. The steps build on each other, as
 * approved subnets are kept only if they touch a port rule collected before them. The result
 * depends only on the document, the device's id and the time passed in.
 */
#include "quorvel/network/engine/rules_view.h"

#include "quorvel/mesh/rules/member_devices.h"
#include "quorvel/mesh/rules/rule_text.h"

#include "quorvel/proto/address.h"

#include <algorithm>

namespace quorvel::network {
namespace {

bool contains(const proto::Subnet& outer, const proto::Subnet& inner) {
  return inner.address.family() == outer.address.family() && inner.length >= outer.length &&
         proto::same_prefix(inner.address.octets(), outer.address.octets(), outer.length);
}

// Two prefixes either nest or have nothing in common, so testing both directions finds every
// overlap.
bool overlap(const proto::Subnet& a, const proto::Subnet& b) {
  return contains(a, b) || contains(b, a);
}

bool in_own_ranges(const mesh::Document& document, const proto::Subnet& subnet) {
  return contains(proto::Subnet{base::IpAddress(document.ranges.v4), 20}, subnet) ||
         contains(proto::Subnet{base::IpAddress(document.ranges.v6), 48}, subnet);
}

} // namespace

RulesView compute_rules_view(const mesh::Document& document, const proto::EndpointId& me,
                             std::uint64_t now_ms) {
  RulesView view;
  auto own = std::find_if(document.devices.begin(), document.devices.end(),
                          [&](const mesh::Member& member) { return member.id == me; });
  if (own == document.devices.end()) {
    return view;
  }
  // Set before the checks below, so a device that gets no rules from this view still carries the
  // right default.
  view.subnet_default = own->owner.has_value();
  const proto::Device self = mesh::make_device_entry(document, *own, now_ms);
  if (self.kind != proto::DeviceKind::Client || self.status == proto::DeviceStatus::Expired) {
    return view;
  }
  for (const mesh::SubnetRule& rule : document.subnets.rules) {
    if (mesh::principal_matches(rule.spec.from, self)) {
      view.subnet_ports.push_back(SubnetPortRule{rule.spec.to, rule.spec.ports});
    }
  }
  for (const mesh::Approval& approval : document.subnets.approved) {
    const proto::Subnet& network = approval.subnet;
    const bool wanted =
        std::any_of(view.subnet_ports.begin(), view.subnet_ports.end(),
                    [&](const SubnetPortRule& rule) { return overlap(rule.network, network); });
    if (!wanted || !proto::explain_reserved_network(network) || in_own_ranges(document, network)) {
      continue;
    }
    // Approvals of the same network become one route. Its machines stay in the order of approval,
    // each listed once.
    auto route = std::find_if(view.routes.begin(), view.routes.end(),
                              [&](const SubnetRoute& r) { return r.network == network; });
    if (route == view.routes.end()) {
      view.routes.push_back(SubnetRoute{network, {approval.machine}});
    } else if (std::find(route->machines.begin(), route->machines.end(), approval.machine) ==
               route->machines.end()) {
      route->machines.push_back(approval.machine);
    }
  }
  // Longest prefix first lets a search that stops at the first match find the most specific route.
  // It also decides which routes draw on the address budget first; the stable sort keeps equal
  // lengths in order of approval.
  std::stable_sort(view.routes.begin(), view.routes.end(),
                   [](const SubnetRoute& a, const SubnetRoute& b) {
                     return a.network.length > b.network.length;
                   });
  for (const mesh::ExitApproval& exit : document.exits.approved) {
    auto machine =
        std::find_if(document.devices.begin(), document.devices.end(),
                     [&](const mesh::Member& member) { return member.id == exit.machine; });
    if (machine == document.devices.end()) {
      continue;
    }
    const proto::Device device = mesh::make_device_entry(document, *machine, now_ms);
    // An approval alone is not enough: the machine must be among the document's devices and must
    // not be a client.
    if (device.kind == proto::DeviceKind::Client) {
      continue;
    }
    // One and the same rule has to match this device and the exit. A match of from in one rule and
    // of via in another does not count.
    if (std::any_of(document.exits.rules.begin(), document.exits.rules.end(),
                    [&](const mesh::ExitRule& rule) {
                      return mesh::principal_matches(rule.spec.from, self) &&
                             mesh::principal_matches(rule.spec.via, device);
                    })) {
      view.usable_exits.push_back(exit.machine);
    }
  }
  return view;
}

} // namespace quorvel::network
