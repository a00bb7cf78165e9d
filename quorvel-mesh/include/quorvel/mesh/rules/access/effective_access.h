#pragma once
// What the signed rules let one device do on another: the permissions of the access rules and
// the ports of the rules for ports, added up for a pair. Only a person's device (a client)
// that is active (neither waiting for approval nor expired) reaches anything, and only on a
// machine; there are no denials, so the order of the rules does not matter.

#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/proto/access_rule.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/permissions.h"
#include "quorvel/proto/port_ranges.h"

#include <span>
#include <string>

namespace quorvel::mesh {

// A device's access on a machine: `ports` sorted and merged, `allow` the seven permissions.
struct EffectiveAccess {
  proto::PortRanges ports;
  proto::Permissions allow;
  friend bool operator==(const EffectiveAccess&, const EffectiveAccess&) = default;
};

// The seven permissions of every rule whose `from` side takes in `from` and whose `to` side
// takes in `to`, together; bits beyond the seven are dropped. The sides alone decide: whether
// the pair may reach each other at all is `access_between` below.
proto::Permissions access_between(std::span<const proto::Rule> rules, const proto::Device& from,
                                  const proto::Device& to);

// `device`'s access on `machine`: nothing unless `device` is an active client and `machine` is
// a machine.
EffectiveAccess access_between(std::span<const proto::Rule> access,
                               std::span<const proto::PortRule> ports, const proto::Device& device,
                               const proto::Device& machine);

// Whether one of `devices` has a permission or a port on `machine` (`access_between`); false
// for no devices.
bool anyone_can_use_machine(std::span<const proto::Device> devices,
                            std::span<const proto::Rule> access,
                            std::span<const proto::PortRule> ports, const proto::Device& machine);

// The ports between `a` and `b` given in either order: the ports the client of the two may
// reach on the machine, as `access_between` gives them; none for two machines or two clients.
proto::PortRanges effective_ports_between_devices(const Document& document, const proto::Device& a,
                                                  const proto::Device& b);

// What one device may do on another, in words for a comparison of two versions of the rules.
struct AccessInWords {
  proto::Permissions allow;
  // `proto::format_port_ranges` of the ports; empty when a device is not known.
  std::string ports;
  friend bool operator==(const AccessInWords&, const AccessInWords&) = default;
};

// `access_between` of the devices `a` and `b` of `devices`, with its ports written out; the
// sides are never swapped, so a machine given first gets nothing. Both parts empty when either
// id is not among `devices`.
AccessInWords describe_effective_ports_between(std::span<const proto::Device> devices,
                                               std::span<const proto::Rule> access,
                                               std::span<const proto::PortRule> ports,
                                               const EndpointId& a, const EndpointId& b);

} // namespace quorvel::mesh
