/*
 * Divides a limited number of places among peers, with a cap for each peer. When the pool is full,
 * a peer that holds nothing can still get in: the peer with the most places that can be given up
 * loses one. A place is found by peer and serial, so a Share whose place was taken back has
 * nothing left to return.
 */
#include "quorvel/agent/admission/peer_shares.h"

#include <utility>

namespace quorvel::agent {

PeerShares::Share::Share(Share&& other) noexcept
    : shares_(std::exchange(other.shares_, nullptr)), peer_(other.peer_), serial_(other.serial_) {}

PeerShares::Share& PeerShares::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    give_back();
    shares_ = std::exchange(other.shares_, nullptr);
    peer_ = other.peer_;
    serial_ = other.serial_;
  }
  return *this;
}

void PeerShares::Share::watch_idle(PlaceIsIdle is_idle) {
  if (shares_ == nullptr) {
    return;
  }
  std::lock_guard lock(shares_->mu_);
  auto peer = shares_->used_by_.find(peer_);
  if (peer == shares_->used_by_.end()) {
    return;
  }
  // A place taken back already is no longer in the pool.
  if (auto place = peer->second.find(serial_); place != peer->second.end()) {
    place->second.is_idle = std::move(is_idle);
  }
}

void PeerShares::Share::give_back() {
  PeerShares* shares = std::exchange(shares_, nullptr);
  if (shares == nullptr) {
    return;
  }
  std::lock_guard lock(shares->mu_);
  shares->give_back_locked(peer_, serial_);
}

void PeerShares::give_back_locked(const crypto::EndpointId& peer, std::uint64_t serial) {
  auto found = used_by_.find(peer);
  // Erasing nothing means the place was taken back earlier; stopping here keeps `used_` from being
  // lowered twice for one place.
  if (found == used_by_.end() || found->second.erase(serial) == 0) {
    return;
  }
  --used_;
  if (found->second.empty()) {
    used_by_.erase(found);
  }
}

GiveUpPlace PeerShares::take_back_locked() {
  // The peer with the most places that can be given up.
  auto holder = used_by_.end();
  std::size_t most = 0;
  for (auto peer = used_by_.begin(); peer != used_by_.end(); ++peer) {
    std::size_t can_give_up = 0;
    for (const auto& [serial, place] : peer->second) {
      can_give_up += place.give_up ? 1 : 0;
    }
    // Strictly more, so a tie stays with the peer met first, and a peer with nothing to give up is
    // never chosen.
    if (can_give_up > most) {
      most = can_give_up;
      holder = peer;
    }
  }
  if (holder == used_by_.end()) {
    return {};
  }
  // Its oldest idle place, else its oldest.
  auto chosen = holder->second.end();
  for (auto place = holder->second.begin(); place != holder->second.end(); ++place) {
    if (!place->second.give_up) {
      continue;
    }
    // A place without an idle check counts as idle. The check runs with `mu_` held, so it must not
    // call into this pool.
    if (!place->second.is_idle || place->second.is_idle()) {
      chosen = place;
      break;
    }
    if (chosen == holder->second.end()) {
      chosen = place;
    }
  }
  GiveUpPlace give_up = std::move(chosen->second.give_up);
  give_back_locked(holder->first, chosen->first);
  return give_up;
}

std::expected<PeerShares::Share, ShareRefusal> PeerShares::take(const crypto::EndpointId& peer,
                                                                GiveUpPlace give_up) {
  GiveUpPlace taken_back;
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(mu_);
    auto found = used_by_.find(peer);
    const std::size_t held = found != used_by_.end() ? found->second.size() : 0;
    if (held >= per_peer_) {
      return std::unexpected(ShareRefusal::PeerShareFull);
    }
    // With a total of 4 and peers A and B holding 3 and 1, another request by B is refused, while
    // a newcomer C displaces one place, leaving `used_` at 3 before its own is added.
    if (used_ >= total_) {
      if (held > 0) {
        return std::unexpected(ShareRefusal::PoolFull);
      }
      taken_back = take_back_locked();
      if (!taken_back) {
        return std::unexpected(ShareRefusal::PoolFull);
      }
    }
    serial = next_serial_++;
    ++used_;
    used_by_[peer].emplace(serial, Place{std::move(give_up), {}});
  }
  // Called after the lock is released, because giving up a place may end its Share, and
  // `give_back` takes `mu_` itself.
  if (taken_back) {
    taken_back();
  }
  return Share(this, peer, serial);
}

std::size_t PeerShares::in_use() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::size_t PeerShares::in_use_by(const crypto::EndpointId& peer) const {
  std::lock_guard lock(mu_);
  auto found = used_by_.find(peer);
  return found != used_by_.end() ? found->second.size() : 0;
}

std::size_t PeerShares::holders() const {
  std::lock_guard lock(mu_);
  return used_by_.size();
}

} // namespace quorvel::agent
