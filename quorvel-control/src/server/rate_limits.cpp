#include "quorvel/control/server/rate_limits.h"

#include <algorithm>
#include <chrono>
#include <iterator>

namespace quorvel::control {
namespace {

// Forgets the buckets that would be full again at `now`, once the table holds more than
// PRUNE_ABOVE keys.
template <class Key>
void prune_full_buckets(std::map<Key, Bucket>& buckets, const Rate& rate,
                        base::Clock::time_point now) {
  if (buckets.size() <= PRUNE_ABOVE) {
    return;
  }
  std::erase_if(buckets, [&](const auto& entry) {
    return bucket_level(entry.second, rate, now) >= rate.burst;
  });
}

} // namespace

double bucket_level(const Bucket& bucket, const Rate& rate, base::Clock::time_point now) {
  const double seconds =
      now > bucket.at ? std::chrono::duration<double>(now - bucket.at).count() : 0.0;
  return std::min(rate.burst, bucket.tokens + rate.per_sec * seconds);
}

bool Limiter::take(const RateKey& key, Caller caller, base::Clock::time_point now) {
  std::lock_guard lock(mu_);
  prune_full_buckets(buckets_, device_, now);
  auto found = buckets_.find(key);
  const Bucket own = found != buckets_.end() ? found->second : Bucket{device_.burst, now};
  const double level = bucket_level(own, device_, now);
  if (level < 1) {
    return false;
  }
  if (caller == Caller::Stranger) {
    const Bucket shared = strangers_bucket_.value_or(Bucket{strangers_.burst, now});
    const double shared_level = bucket_level(shared, strangers_, now);
    if (shared_level < 1) {
      strangers_bucket_ = Bucket{shared_level, now};
      return false;
    }
    strangers_bucket_ = Bucket{shared_level - 1, now};
  }
  buckets_.insert_or_assign(key, Bucket{level - 1, now});
  return true;
}

std::size_t Limiter::key_count() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

std::optional<Permits::Permit> Permits::try_take() {
  std::lock_guard lock(mu_);
  if (free_ == 0) {
    return std::nullopt;
  }
  --free_;
  return Permit(*this);
}

std::size_t Permits::free_count() const {
  std::lock_guard lock(mu_);
  return free_;
}

void Permits::give_back() {
  std::lock_guard lock(mu_);
  ++free_;
}

std::optional<ConnectionSlot> ConnectionCounts::take(const crypto::EndpointId& id, Caller caller) {
  std::lock_guard lock(mu_);
  auto found = per_endpoint_.find(id);
  const std::uint64_t count = found != per_endpoint_.end() ? found->second : 0;
  const bool admitted = caller == Caller::Enrolled ? count < ENROLLED_CONNECTIONS_EACH
                                                   : count < STRANGER_CONNECTIONS_EACH &&
                                                         strangers_ < STRANGER_CONNECTIONS_IN_ALL;
  if (!admitted) {
    return std::nullopt;
  }
  per_endpoint_[id] = count + 1;
  if (caller == Caller::Stranger) {
    ++strangers_;
  }
  return ConnectionSlot(*this, id, caller);
}

std::uint64_t ConnectionCounts::count_of(const crypto::EndpointId& id) const {
  std::lock_guard lock(mu_);
  auto found = per_endpoint_.find(id);
  return found != per_endpoint_.end() ? found->second : 0;
}

std::uint64_t ConnectionCounts::strangers() const {
  std::lock_guard lock(mu_);
  return strangers_;
}

void ConnectionCounts::release_stranger() {
  std::lock_guard lock(mu_);
  --strangers_;
}

void ConnectionCounts::release(const crypto::EndpointId& id) {
  std::lock_guard lock(mu_);
  auto found = per_endpoint_.find(id);
  if (found != per_endpoint_.end() && --found->second == 0) {
    per_endpoint_.erase(found);
  }
}

void ConnectionSlot::release_stranger_part() {
  if (counts_ != nullptr && stranger_) {
    stranger_ = false;
    counts_->release_stranger();
  }
}

ConnectionSlot::~ConnectionSlot() {
  if (counts_ == nullptr) {
    return;
  }
  release_stranger_part();
  counts_->release(id_);
}

base::IpAddress stranger_ip_key(const base::IpAddress& address) {
  const base::IpAddress plain = address.unmapped();
  const base::Ipv6Address* v6 = plain.v6();
  if (v6 == nullptr) {
    return plain;
  }
  base::Ipv6Address prefix;
  std::copy_n(v6->octets.begin(), 8, prefix.octets.begin());
  return prefix;
}

bool StrangerIps::take(const base::IpAddress& address, base::Clock::time_point now) {
  std::lock_guard lock(mu_);
  prune_full_buckets(buckets_, STRANGER_IP_RATE, now);
  const base::IpAddress key = stranger_ip_key(address);
  auto found = buckets_.find(key);
  const Bucket bucket =
      found != buckets_.end() ? found->second : Bucket{STRANGER_IP_RATE.burst, now};
  const double level = bucket_level(bucket, STRANGER_IP_RATE, now);
  if (level < 1) {
    return false;
  }
  buckets_.insert_or_assign(key, Bucket{level - 1, now});
  return true;
}

std::size_t StrangerIps::key_count() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

} // namespace quorvel::control
