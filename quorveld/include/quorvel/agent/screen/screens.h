#pragma once
// What every screen session of one agent shares: the path of the agent's own program, which
// the screen helper is a copy of (found when first needed, then kept), the display its starter
// names, and the permits of the sessions that may run at once. Without a named display the
// desktop is found as desktop_session.h says: an installed agent is pointed at a display by the
// DISPLAY (and XAUTHORITY) of its service's environment, else it shows seat0's active session.

#include "quorvel/agent/admission/peer_shares.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/error.h"

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace quorvel::agent {

// Screen sessions that may run at once on one machine; one peer may hold half of them (rounded
// up), so that a peer keeping its sessions open leaves the others theirs.
inline constexpr std::size_t SCREEN_SESSIONS_AT_ONCE = 4;

class Screens {
public:
  // With no `program`, the running program's path is asked for when first needed.
  explicit Screens(std::optional<std::filesystem::path> program = std::nullopt,
                   std::optional<std::string> display = std::nullopt,
                   std::size_t permits = SCREEN_SESSIONS_AT_ONCE);

  // One session's permit, given back when it goes.
  using Permit = PeerShares::Share;

  // A permit for `peer` without waiting, or none when every one is taken or `peer` holds its
  // share.
  std::optional<Permit> try_take(const crypto::EndpointId& peer);

  // The agent's own program. Fails with the system's error.
  base::Result<std::filesystem::path> program();

  const std::optional<std::string>& display() const { return display_; }

private:
  const std::optional<std::string> display_;
  std::mutex mutex_;
  // Guarded by mutex_.
  std::optional<std::filesystem::path> program_;
  // Safe from any thread.
  PeerShares permits_;
};

} // namespace quorvel::agent
