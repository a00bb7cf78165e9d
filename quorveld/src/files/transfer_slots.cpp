#include "quorvel/agent/files/transfer_slots.h"

#include "quorvel/agent/files/place_error.h"

#include <fmt/format.h>

#include <utility>

namespace quorvel::agent {

TransferSlots::Slot& TransferSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    if (slots_ != nullptr) {
      slots_->used_.fetch_sub(1);
    }
    slots_ = std::exchange(other.slots_, nullptr);
  }
  return *this;
}

TransferSlots::Slot::~Slot() {
  if (slots_ != nullptr) {
    slots_->used_.fetch_sub(1);
  }
}

base::Result<TransferSlots::Slot> TransferSlots::take() {
  std::size_t used = used_.load();
  while (used < limit_) {
    if (used_.compare_exchange_weak(used, used + 1)) {
      return Slot(this);
    }
  }
  return place_error(proto::AgentErrorCode::Busy, fmt::format(TRANSFERS_BUSY, limit_));
}

} // namespace quorvel::agent
