/*
 * Bundles the session's connection state and control_id with the caller's node, frame and time for
 * a loader.
 */
#include "quorvel/desktop/loaders/loader.h"

namespace quorvel::desktop {

LoaderView loader_view(const SessionState& session, const void* node, std::uint64_t frame,
                       std::chrono::steady_clock::time_point now) {
  return {session.phase.is_connected(), node, session.control_id, frame, now};
}

} // namespace quorvel::desktop
