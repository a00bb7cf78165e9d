/*
 * Hands out transfer slots, with `shares_` deciding whether the pool and the peer's share have
 * room. One form of take gives a plain slot, the other adds a notice its holder can wait on. A
 * refusal becomes a Busy error that names the limit reached.
 */
#include "quorvel/agent/files/transfer_slots.h"

#include "quorvel/agent/files/place_error.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

namespace quorvel::agent {

base::Result<TransferSlots::Slot> TransferSlots::take(const crypto::EndpointId& peer) {
  auto slot = shares_.take(peer);
  if (slot) {
    return Slot{std::move(*slot), nullptr};
  }
  return refusal(slot.error());
}

base::Result<TransferSlots::Slot> TransferSlots::take(const crypto::EndpointId& peer,
                                                      boost::asio::any_io_executor executor) {
  auto given_up = std::make_shared<base::Notice>(std::move(executor));
  // The callback shares ownership of the notice, so giving it stays valid even after the slot's
  // own reference is gone.
  auto slot = shares_.take(peer, [given_up] { given_up->give(); });
  if (slot) {
    return Slot{std::move(*slot), std::move(given_up)};
  }
  return refusal(slot.error());
}

base::Error TransferSlots::refusal(ShareRefusal refusal) {
  switch (refusal) {
  case ShareRefusal::PoolFull:
    return place_error(proto::AgentErrorCode::Busy, fmt::format(TRANSFERS_BUSY, MAX_TRANSFERS));
  case ShareRefusal::PeerShareFull:
    return place_error(proto::AgentErrorCode::Busy,
                       fmt::format(TRANSFERS_BUSY_FOR_PEER, MAX_TRANSFERS_PER_PEER));
  }
  return place_error(proto::AgentErrorCode::Busy, fmt::format(TRANSFERS_BUSY, MAX_TRANSFERS));
}

} // namespace quorvel::agent
