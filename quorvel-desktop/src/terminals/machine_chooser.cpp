#include "quorvel/desktop/terminals/machine_chooser.h"

#include "quorvel/mesh/network_view/device_access.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/utf8_text.h"

#include <algorithm>

namespace quorvel::desktop {

std::vector<proto::Device> shell_machines(const SessionState& session, std::string_view filter) {
  const std::string needle = base::lower_case(base::trim_white_space(filter));
  std::vector<proto::Device> offered;
  for (const proto::Device& device : session.devices) {
    // The app and the command line have no shells, and a machine waiting for an admin may not
    // be reached before it is approved.
    if (device.kind == proto::DeviceKind::Client || device.status == proto::DeviceStatus::Pending) {
      continue;
    }
    if (!crypto::Ed25519PublicKey::from_bytes(device.id.view())) {
      continue;
    }
    if (!device.online ||
        !mesh::device_access_set(device.access).contains(proto::Permission::Shell)) {
      continue;
    }
    // Tags are compared as stored: a tag is a name the admin typed in its own case.
    const bool matches =
        base::lower_case(device.name).find(needle) != std::string::npos ||
        std::any_of(device.tags.begin(), device.tags.end(),
                    [&](const std::string& tag) { return tag.find(needle) != std::string::npos; });
    if (matches) {
      offered.push_back(device);
    }
  }
  return offered;
}

} // namespace quorvel::desktop
