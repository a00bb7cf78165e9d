#include "quorvel/desktop/app_state/app_state.h"

namespace quorvel::desktop {

std::optional<crypto::EndpointId> AppState::own_id() const {
  if (!session.this_device) {
    return std::nullopt;
  }
  return session.this_device->id;
}

} // namespace quorvel::desktop
