/*
 * Decides whether a caller may go ahead, by token buckets for rates and by counts for permits and
 * open connections. A key without a bucket counts as a full one, so the tables need hold only keys
 * used recently. A connection takes a slot that raises its endpoint's count, and a stranger's slot
 * also gets a numbered entry that a newcomer may evict. The slot's destructor gives back both
 * parts. The shared tables and counters are guarded by their object's `mu_`, which the `_locked`
 * helpers expect to be held already.
 */
#include "quorvel/control/server/rate_limits.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <vector>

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
  // Dropping a full bucket changes no decision, since a missing key is read as full. Buckets still
  // refilling stay, so the table can remain above the threshold.
  std::erase_if(buckets, [&](const auto& entry) {
    return bucket_level(entry.second, rate, now) >= rate.burst;
  });
}

} // namespace

double bucket_level(const Bucket& bucket, const Rate& rate, base::Clock::time_point now) {
  // A `now` before the bucket's own time counts as no time passed, so the level never drops.
  const double seconds =
      now > bucket.at ? std::chrono::duration<double>(now - bucket.at).count() : 0.0;
  // With a burst of 5, 0.5 tokens a second and 0.25 tokens stored, 2 seconds later the level is
  // 1.25: one take passes and leaves 0.25.
  return std::min(rate.burst, bucket.tokens + rate.per_sec * seconds);
}

bool Limiter::take(const RateKey& key, Caller caller, base::Clock::time_point now) {
  std::lock_guard lock(mu_);
  prune_full_buckets(buckets_, device_, now);
  auto found = buckets_.find(key);
  const Bucket own = found != buckets_.end() ? found->second : Bucket{device_.burst, now};
  const double level = bucket_level(own, device_, now);
  // A refusal stores nothing: the old bucket goes on refilling from its old time, and the
  // strangers' bucket is not charged.
  if (level < 1) {
    return false;
  }
  // Strangers pay twice, from their own bucket and from one they all share. The own bucket is
  // written only after the shared one agrees, so a shared refusal costs the key no token.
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

// To be called once for each permit taken: `free_` has no upper bound here.
void Permits::give_back() {
  std::lock_guard lock(mu_);
  ++free_;
}

std::optional<ConnectionSlot> ConnectionCounts::take(const crypto::EndpointId& id, Caller caller,
                                                     StrangerAdmission admission) {
  // Filled under the lock but run after it is released, as a callback that ends up in another
  // method of these counts would need `mu_` again.
  std::vector<std::function<void()>> evictions;
  std::optional<ConnectionSlot> slot;
  {
    std::lock_guard lock(mu_);
    auto found = per_endpoint_.find(id);
    const std::uint64_t count = found != per_endpoint_.end() ? found->second : 0;
    if (caller == Caller::Enrolled) {
      if (count >= ENROLLED_CONNECTIONS_EACH) {
        return std::nullopt;
      }
      // Enrolled connections have no entry in `strangers_`, so they can't be evicted and use none
      // of the strangers' room.
      per_endpoint_[id] = count + 1;
      return ConnectionSlot(*this, id, std::nullopt);
    }
    if (count >= STRANGER_CONNECTIONS_EACH) {
      return std::nullopt;
    }
    // Room among those that ask anything else first: an idle one of them makes it.
    if (admission.use == StrangerUse::Other &&
        others_locked() >= STRANGER_CONNECTIONS_IN_ALL - JOINING_SHARE) {
      auto evicted =
          evict_locked([](const Stranger& stranger) { return stranger.use == StrangerUse::Other; },
                       admission.now);
      if (!evicted) {
        return std::nullopt;
      }
      evictions.push_back(std::move(*evicted));
    }
    if (strangers_.size() >= STRANGER_CONNECTIONS_IN_ALL) {
      auto evicted = evict_locked([](const Stranger&) { return true; }, admission.now);
      if (!evicted) {
        // Nothing changed: an eviction above would have made room here.
        return std::nullopt;
      }
      evictions.push_back(std::move(*evicted));
    }
    per_endpoint_[id] = count + 1;
    // Numbers are not reused, so a slot whose entry was evicted can't touch a later stranger's
    // entry.
    const std::uint64_t number = next_number_++;
    strangers_.emplace(number, Stranger{admission.address, admission.use, 0, admission.now,
                                        admission.now, std::move(admission.evict)});
    slot.emplace(*this, id, number);
  }
  for (std::function<void()>& evict : evictions) {
    if (evict) {
      evict();
    }
  }
  return slot;
}

std::optional<std::function<void()>>
ConnectionCounts::evict_locked(const std::function<bool(const Stranger&)>& may_go,
                               base::Clock::time_point now) {
  // Who goes first: strangers whose request is still unread after the grace, then idle ones.
  enum Rank { Unread, Idle, Stays };
  auto rank = [&](const Stranger& stranger) {
    if (!may_go(stranger)) {
      return Stays;
    }
    // Such a stranger may go even while busy; the other ranks look at `busy`.
    if (stranger.use == StrangerUse::Unknown && now - stranger.admitted >= STRANGER_REQUEST_GRACE) {
      return Unread;
    }
    return stranger.busy == 0 ? Idle : Stays;
  };
  Rank first = Stays;
  for (const auto& [number, stranger] : strangers_) {
    // The enum's order is the order of eviction, so the smallest rank found is the one to evict
    // from.
    first = std::min(first, rank(stranger));
  }
  if (first == Stays) {
    return std::nullopt;
  }
  // Slots of that rank by address; the relayed strangers share the key of no address.
  std::map<std::optional<base::IpAddress>, std::uint64_t> by_address;
  for (const auto& [number, stranger] : strangers_) {
    if (rank(stranger) == first) {
      ++by_address[stranger.address];
    }
  }
  auto waiting_since = [first](const Stranger& stranger) {
    return first == Unread ? stranger.admitted : stranger.idle_since;
  };
  // Always found below, since at least one stranger has the rank `first`.
  auto victim = strangers_.end();
  std::uint64_t victim_count = 0;
  for (auto at = strangers_.begin(); at != strangers_.end(); ++at) {
    const Stranger& stranger = at->second;
    if (rank(stranger) != first) {
      continue;
    }
    const std::uint64_t count = by_address[stranger.address];
    // The address holding most slots of the rank loses one, and among equals the longest waiting
    // goes. If one address has slots idle since 10 and 20 and another has one since 5, the slot
    // since 10 goes.
    if (victim == strangers_.end() || count > victim_count ||
        (count == victim_count && waiting_since(stranger) < waiting_since(victim->second))) {
      victim = at;
      victim_count = count;
    }
  }
  // Handed to the caller instead of run here, where the lock is held. The endpoint's count stays
  // as it is until the evicted connection's slot is destroyed.
  std::function<void()> evict = std::move(victim->second.evict);
  strangers_.erase(victim);
  return evict;
}

std::uint64_t ConnectionCounts::others_locked() const {
  return static_cast<std::uint64_t>(
      std::count_if(strangers_.begin(), strangers_.end(),
                    [](const auto& entry) { return entry.second.use == StrangerUse::Other; }));
}

// False means the stranger's entry is gone or the room for other uses is full; unlike admission,
// this evicts nobody.
bool ConnectionCounts::use_for(std::uint64_t number, StrangerUse use) {
  std::lock_guard lock(mu_);
  auto found = strangers_.find(number);
  if (found == strangers_.end()) {
    return false;
  }
  if (use == StrangerUse::Other && found->second.use != StrangerUse::Other &&
      others_locked() >= STRANGER_CONNECTIONS_IN_ALL - JOINING_SHARE) {
    return false;
  }
  found->second.use = use;
  return true;
}

void ConnectionCounts::begin_service(std::uint64_t number) {
  std::lock_guard lock(mu_);
  if (auto found = strangers_.find(number); found != strangers_.end()) {
    ++found->second.busy;
  }
}

void ConnectionCounts::end_service(std::uint64_t number, base::Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Services may overlap: idle time starts when the last one ends. An evicted number, or an end
  // without a begin, is ignored.
  if (auto found = strangers_.find(number); found != strangers_.end() && found->second.busy > 0) {
    if (--found->second.busy == 0) {
      found->second.idle_since = now;
    }
  }
}

std::uint64_t ConnectionCounts::count_of(const crypto::EndpointId& id) const {
  std::lock_guard lock(mu_);
  auto found = per_endpoint_.find(id);
  return found != per_endpoint_.end() ? found->second : 0;
}

std::uint64_t ConnectionCounts::strangers() const {
  std::lock_guard lock(mu_);
  return strangers_.size();
}

void ConnectionCounts::release_stranger(std::uint64_t number) {
  std::lock_guard lock(mu_);
  // Does nothing if an eviction removed the entry first.
  strangers_.erase(number);
}

void ConnectionCounts::release(const crypto::EndpointId& id) {
  std::lock_guard lock(mu_);
  auto found = per_endpoint_.find(id);
  // Erased at zero, so the map holds only endpoints with open connections.
  if (found != per_endpoint_.end() && --found->second == 0) {
    per_endpoint_.erase(found);
  }
}

std::optional<StrangerSlot> ConnectionSlot::stranger() const {
  if (counts_ == nullptr || !stranger_) {
    return std::nullopt;
  }
  return StrangerSlot(*counts_, *stranger_);
}

void ConnectionSlot::release_stranger_part() {
  if (counts_ != nullptr && stranger_) {
    // The number is cleared as it is used, so the destructor's later call does nothing. The
    // endpoint's count is kept until then.
    counts_->release_stranger(*std::exchange(stranger_, std::nullopt));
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
  // Unmapped first: v4 addresses in mapped form all begin with the same 8 octets and would
  // otherwise share one key.
  const base::IpAddress plain = address.unmapped();
  const base::Ipv6Address* v6 = plain.v6();
  if (v6 == nullptr) {
    return plain;
  }
  base::Ipv6Address prefix;
  // Half of the 16 octets make the key, so changing the lower 64 bits does not bring a fresh
  // bucket.
  std::copy_n(v6->octets.begin(), 8, prefix.octets.begin());
  return prefix;
}

bool StrangerIps::take(const base::IpAddress& address, base::Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Pruned before the lookup, so that `found` can't point at an erased entry.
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
