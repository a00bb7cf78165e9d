/*
 * Works out what the rules let a client device do on a machine that is not a client. Grants from
 * all matching rules add up, and no rule takes anything away. The overload returning
 * EffectiveAccess checks kind and status before it consults the rules, and anyone_can_use_machine
 * and describe_effective_ports_between build on it. effective_ports_between_devices stands apart:
 * it takes the pair in either order, covers ports only and refuses expired clients rather than
 * inactive ones.
 */
#include "quorvel/mesh/rules/access/effective_access.h"

#include "quorvel/mesh/rules/rule_text.h"

#include <algorithm>
#include <cstdint>

namespace quorvel::mesh {
namespace {

bool is_client(const proto::Device& device) {
  return device.kind == proto::DeviceKind::Client;
}

// Narrower than "not active": a device waiting for approval is neither expired nor active.
bool is_expired(const proto::Device& device) {
  return device.status == proto::DeviceStatus::Expired;
}

// A device waiting for an admin's approval reaches nothing yet, like one whose key ran out.
bool is_active(const proto::Device& device) {
  return device.status == proto::DeviceStatus::Active;
}

// The ports of every rule for ports from `device` to `machine`, sorted and merged; the pair is
// not looked at.
proto::PortRanges ports_of_rules(std::span<const proto::PortRule> rules,
                                 const proto::Device& device, const proto::Device& machine) {
  proto::PortRanges ports;
  for (const proto::PortRule& rule : rules) {
    if (principal_matches(rule.spec.from, device) && principal_matches(rule.spec.to, machine)) {
      ports.insert(ports.end(), rule.spec.ports.begin(), rule.spec.ports.end());
    }
  }
  return proto::normalize_port_ranges(std::move(ports));
}

} // namespace

// Looks at the rules alone, so kind and status are the caller's concern. Rules allowing bits 01
// and 10 together give 11, and bits outside ALL_PERMISSIONS are masked off.
proto::Permissions access_between(std::span<const proto::Rule> rules, const proto::Device& from,
                                  const proto::Device& to) {
  proto::Permissions set;
  for (const proto::Rule& rule : rules) {
    if (principal_matches(rule.spec.from, from) && principal_matches(rule.spec.to, to)) {
      set.bits |= rule.spec.allow.bits & proto::ALL_PERMISSIONS.bits;
    }
  }
  return set;
}

EffectiveAccess access_between(std::span<const proto::Rule> access,
                               std::span<const proto::PortRule> ports, const proto::Device& device,
                               const proto::Device& machine) {
  // Access runs one way, from an active client to a machine; a swapped pair gives nothing. The
  // machine's own status is not checked.
  if (!is_client(device) || is_client(machine) || !is_active(device)) {
    return {};
  }
  return {ports_of_rules(ports, device, machine), access_between(access, device, machine)};
}

bool anyone_can_use_machine(std::span<const proto::Device> devices,
                            std::span<const proto::Rule> access,
                            std::span<const proto::PortRule> ports, const proto::Device& machine) {
  // `devices` may include the machine itself: it is either no client or a client as target, and
  // both give nothing.
  return std::ranges::any_of(devices, [&](const proto::Device& device) {
    const EffectiveAccess reach = access_between(access, ports, device, machine);
    return reach.allow.bits != 0 || !reach.ports.empty();
  });
}

proto::PortRanges effective_ports_between_devices(const Document& document, const proto::Device& a,
                                                  const proto::Device& b) {
  // One side must be a client and the other not. Whichever is the client becomes the `from` of the
  // rules, so swapping a and b changes nothing.
  if (is_client(a)) {
    if (is_expired(a) || is_client(b)) {
      return {};
    }
    return ports_of_rules(document.ports, a, b);
  }
  if (!is_client(b) || is_expired(b)) {
    return {};
  }
  return ports_of_rules(document.ports, b, a);
}

AccessInWords describe_effective_ports_between(std::span<const proto::Device> devices,
                                               std::span<const proto::Rule> access,
                                               std::span<const proto::PortRule> ports,
                                               const EndpointId& a, const EndpointId& b) {
  auto find = [&](const EndpointId& id) {
    return std::ranges::find_if(devices, [&](const proto::Device& d) { return d.id == id; });
  };
  const auto from = find(a);
  const auto to = find(b);
  // An unknown id gives the same empty answer as a pair without a client on the `a` side.
  if (from == devices.end() || to == devices.end()) {
    return {};
  }
  const EffectiveAccess reach = access_between(access, ports, *from, *to);
  return {reach.allow, proto::format_port_ranges(reach.ports)};
}

} // namespace quorvel::mesh
