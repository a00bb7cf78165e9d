#include "quorvel/agent/admission/peer_shares.h"

#include <utility>

namespace quorvel::agent {

PeerShares::Share::Share(Share&& other) noexcept
    : shares_(std::exchange(other.shares_, nullptr)), peer_(other.peer_) {}

PeerShares::Share& PeerShares::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    give_back();
    shares_ = std::exchange(other.shares_, nullptr);
    peer_ = other.peer_;
  }
  return *this;
}

void PeerShares::Share::give_back() {
  PeerShares* shares = std::exchange(shares_, nullptr);
  if (shares == nullptr) {
    return;
  }
  std::lock_guard lock(shares->mu_);
  --shares->used_;
  auto found = shares->used_by_.find(peer_);
  if (found != shares->used_by_.end() && --found->second == 0) {
    shares->used_by_.erase(found);
  }
}

std::expected<PeerShares::Share, ShareRefusal> PeerShares::take(const crypto::EndpointId& peer) {
  std::lock_guard lock(mu_);
  if (used_ >= total_) {
    return std::unexpected(ShareRefusal::PoolFull);
  }
  auto found = used_by_.find(peer);
  if (found != used_by_.end() && found->second >= per_peer_) {
    return std::unexpected(ShareRefusal::PeerShareFull);
  }
  ++used_;
  ++used_by_[peer];
  return Share(this, peer);
}

std::size_t PeerShares::in_use() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::size_t PeerShares::in_use_by(const crypto::EndpointId& peer) const {
  std::lock_guard lock(mu_);
  auto found = used_by_.find(peer);
  return found != used_by_.end() ? found->second : 0;
}

} // namespace quorvel::agent
