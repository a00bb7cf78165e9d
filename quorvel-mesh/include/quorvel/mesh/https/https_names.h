#pragma once
// The names a machine may have HTTPS certificates for, worked out from the signed rules. The
// agent asks for these and an admin's app signs only these, so both sides take them from here.
//
//     domains   the current domain (the DNS settings' label, else that of the network's
//               name), then each former domain still kept at that time, once each
//     own       "<machine name>.<domain>" for each domain, then every DNS record that leads to
//               the machine and lies under one of the domains; at most 32
//     behind    every DNS record that leads behind the machine and lies under one of the
//               domains
//
// A device that is no machine of the rules has no names.

#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/proto/device.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::mesh {

inline constexpr std::size_t MAX_MACHINE_OWN_NAMES = 32;

// The domains an authority must cover at `now_ms`, the current one first.
std::vector<std::string> network_domains(const Document& document, std::uint64_t now_ms);

std::vector<std::string> machine_own_names(const Document& document,
                                           const proto::EndpointId& machine, std::uint64_t now_ms);
std::vector<std::string> machine_behind_names(const Document& document,
                                              const proto::EndpointId& machine,
                                              std::uint64_t now_ms);

} // namespace quorvel::mesh
