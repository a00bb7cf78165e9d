#pragma once
// The first signed version of a network: the draft of version 1, made on the admin's device
// that turns signed rules on, from what the control plane reports of the network.
//
// It carries over the people (numbered first), the devices that do not wait for an admin, the
// access rules and the port rules (numbered after the people, in that order), the DNS and
// network settings and the address ranges, and draws the network's id and the directory's salt
// at random. The draft is sealed like any other (rules_draft.h), with no version before it.

#include "quorvel/mesh/rules/draft/rules_draft.h"

#include "quorvel/proto/access_rule.h"
#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/dns_settings.h"
#include "quorvel/proto/network_messages.h"
#include "quorvel/proto/peer_map.h"

#include "quorvel/base/error.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::mesh {

inline constexpr std::string_view DEVICE_BELONGS_TO_NOBODY = "a device belongs to nobody here";
// A person's device whose host name ends so is the network service.
inline constexpr std::string_view NETWORK_SERVICE_HOST_SUFFIX = "-network";

// A network as its control plane reports it before its rules are signed.
struct NetworkState {
  std::string name;
  std::vector<proto::User> users;
  std::vector<proto::Device> devices;
  // People are named by e-mail address in their sides.
  std::vector<proto::Rule> access;
  std::vector<proto::PortRule> ports;
  proto::DnsSettings dns;
  proto::ControlReply::Settings settings;
  // The network's ranges, the reporting device's own entry and its peers, with their addresses.
  proto::PeerMap map;
};

// The draft of version 1, made by `device` at `now`. Rules that name somebody or a device that
// is not there are left out. Refusal: `DEVICE_BELONGS_TO_NOBODY` when a device that does not
// wait belongs to a person the network does not list. Everything else is checked when the
// draft is sealed.
base::Result<RulesDraft> build_first_rules_document(const NetworkState& network,
                                                    const EndpointId& device, std::uint64_t now);

} // namespace quorvel::mesh
