#include "quorvel/agent/files/transfer_slots.h"

#include "quorvel/agent/files/place_error.h"

#include <fmt/format.h>

#include <utility>

namespace quorvel::agent {

base::Result<TransferSlots::Slot> TransferSlots::take(const crypto::EndpointId& peer) {
  auto slot = shares_.take(peer);
  if (slot) {
    return std::move(*slot);
  }
  switch (slot.error()) {
  case ShareRefusal::PoolFull:
    return place_error(proto::AgentErrorCode::Busy, fmt::format(TRANSFERS_BUSY, MAX_TRANSFERS));
  case ShareRefusal::PeerShareFull:
    return place_error(proto::AgentErrorCode::Busy,
                       fmt::format(TRANSFERS_BUSY_FOR_PEER, MAX_TRANSFERS_PER_PEER));
  }
  return place_error(proto::AgentErrorCode::Busy, fmt::format(TRANSFERS_BUSY, MAX_TRANSFERS));
}

} // namespace quorvel::agent
