/*
 * Limits the connections of each account and, for those not kept, the total over all accounts.
 * Each successful take returns a place that undoes its own counting when it is destroyed or
 * overwritten; both sides share the counts under one mutex.
 */
#include "quorvel/ip/program/account_places.h"

#include <utility>

namespace quorvel::ip {

// The move empties other.counts_, so only the new place gives anything back.
AccountPlace::AccountPlace(AccountPlace&& other) noexcept
    : counts_(std::move(other.counts_)), account_(other.account_), kept_(other.kept_) {}

AccountPlace& AccountPlace::operator=(AccountPlace&& other) noexcept {
  if (this != &other) {
    // The place held so far goes back first, or its count would never fall.
    give_back();
    counts_ = std::move(other.counts_);
    account_ = other.account_;
    kept_ = other.kept_;
  }
  return *this;
}

AccountPlace::~AccountPlace() {
  give_back();
}

void AccountPlace::give_back() {
  if (!counts_) {
    return;
  }
  std::lock_guard lock(counts_->mu);
  if (auto held = counts_->held.find(account_);
      held != counts_->held.end() && --held->second == 0) {
    counts_->held.erase(held);
  }
  if (!kept_) {
    --counts_->shared_held;
  }
  counts_.reset();
}

AccountPlaces::AccountPlaces(std::size_t shared)
    : counts_(std::make_shared<AccountPlace::Counts>()) {
  counts_->shared = shared;
}

std::optional<AccountPlace> AccountPlaces::take(AccountId account, bool kept) {
  std::lock_guard lock(counts_->mu);
  std::size_t& held = counts_->held[account];
  if (held >= ACCOUNT_CONNECTIONS || (!kept && counts_->shared_held >= counts_->shared)) {
    // The lookup above creates a missing entry; without this erase, refused accounts would pile up
    // in the map.
    if (held == 0) {
      counts_->held.erase(account);
    }
    return std::nullopt;
  }
  ++held;
  if (!kept) {
    ++counts_->shared_held;
  }
  return AccountPlace(counts_, account, kept);
}

} // namespace quorvel::ip
