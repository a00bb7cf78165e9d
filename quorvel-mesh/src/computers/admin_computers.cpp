/*
 * Decides whether fewer than two distinct computers stand behind the signers of the newest rules,
 * by reducing each signer to a host name and counting the names in a set.
 */
#include "quorvel/mesh/computers/admin_computers.h"

#include "quorvel/mesh/rules/check_code.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

namespace quorvel::mesh {

bool rules_hang_on_one_computer(const Known& known, std::span<const proto::Device> devices) {
  const proto::Header& newest = known.newest().header;
  if (newest.recovery) {
    return false;
  }
  constexpr std::string_view CLI_SUFFIX = "-cli";
  std::set<std::string> computers;
  for (const EndpointId& signer : newest.signers) {
    const auto device = std::find_if(devices.begin(), devices.end(),
                                     [&](const proto::Device& d) { return d.id == signer; });
    if (device == devices.end()) {
      // A signer not among the devices has no host name to compare, so it counts as a computer of
      // its own.
      computers.insert(format_check_code(signer.bytes()));
      continue;
    }
    std::string_view host = device->info.hostname;
    if (host.ends_with(CLI_SUFFIX)) {
      // "desk" and "desk-cli" both become "desk" and count once.
      host.remove_suffix(CLI_SUFFIX.size());
    }
    computers.emplace(host);
  }
  return computers.size() < 2;
}

} // namespace quorvel::mesh
