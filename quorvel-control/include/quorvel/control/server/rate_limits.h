#pragma once
// The control plane's rate limits: token buckets per caller, a bucket shared by all strangers,
// the permits of sign-ins that wait for a person, and the counts of admitted connections.
//
// A bucket holds up to `burst` tokens and gains `per_sec` tokens a second; a request takes one
// token or is refused. A `Limiter` keeps one bucket per key (an endpoint id, or the hash of an
// e-mail address) and one bucket that every caller who is not an enrolled device shares, so a
// crowd of strangers cannot outrun it with fresh keys. Buckets are refilled when they are
// used, from the instants of the replaceable clock that the callers pass; a table that holds
// more than PRUNE_ABOVE keys forgets the buckets that would be full again anyway.
//
// Every class keeps its state behind a private mutex, held only for the counting.

#include "quorvel/base/clock.h"
#include "quorvel/base/ip_address.h"

#include "quorvel/crypto/endpoint_id.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvel::control {

// A limiter's key: an endpoint id's bytes, or the BLAKE3 hash of an e-mail address.
using RateKey = std::array<std::uint8_t, 32>;

inline RateKey rate_key(const crypto::EndpointId& id) {
  return id.bytes();
}

struct Rate {
  // The size of a bucket, in tokens.
  double burst = 0;
  // Tokens added a second.
  double per_sec = 0;
};

struct Bucket {
  double tokens = 0;
  // When `tokens` was last brought up to date.
  base::Clock::time_point at{};
};

// A bucket's tokens at `now`: what it held plus what `rate` added since `at` (a `now` before
// `at` adds nothing), at most `rate.burst`.
double bucket_level(const Bucket& bucket, const Rate& rate, base::Clock::time_point now);

// A bucket table prunes its full buckets once it holds more keys than this.
inline constexpr std::size_t PRUNE_ABOVE = 1023;

// Who asks: an enrolled device, or anyone else (a stranger, or a key that is not a device such
// as an e-mail address), who also draws on the strangers' bucket.
enum class Caller { Enrolled, Stranger };

class Limiter {
public:
  Limiter(Rate device, Rate strangers) : device_(device), strangers_(strangers) {}
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  const Rate& device_rate() const { return device_; }
  const Rate& strangers_rate() const { return strangers_; }

  // Takes a token from `key`'s bucket and, for a stranger, one from the strangers' bucket.
  // True when taken. A refusal by the key's bucket charges nothing; one by the strangers'
  // bucket leaves the key's bucket as it was (the strangers' bucket is still brought up to
  // date to `now`).
  bool take(const RateKey& key, Caller caller, base::Clock::time_point now);

  // How many keys have a bucket.
  std::size_t key_count() const;

private:
  const Rate device_;
  const Rate strangers_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::optional<Bucket> strangers_bucket_;
  std::map<RateKey, Bucket> buckets_;
};

// The one rule every service uses: `limiter.take(key, caller, now)`.
inline bool take_rate_token(Limiter& limiter, const RateKey& key, Caller caller,
                            base::Clock::time_point now) {
  return limiter.take(key, caller, now);
}

// A fixed number of permits, taken without waiting.
class Permits {
public:
  explicit Permits(std::size_t count) : free_(count) {}
  Permits(const Permits&) = delete;
  Permits& operator=(const Permits&) = delete;

  // A taken permit; it goes back when this ends. The `Permits` must outlive it.
  class Permit {
  public:
    explicit Permit(Permits& owner) : owner_(&owner) {}
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (owner_ != nullptr) {
        owner_->give_back();
      }
    }

  private:
    Permits* owner_;
  };

  // A permit, or none when all are taken.
  std::optional<Permit> try_take();
  std::size_t free_count() const;

private:
  void give_back();

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::size_t free_;
};

// Connections admitted at once.
inline constexpr std::uint64_t ENROLLED_CONNECTIONS_EACH = 256;
inline constexpr std::uint64_t STRANGER_CONNECTIONS_EACH = 4;
inline constexpr std::uint64_t STRANGER_CONNECTIONS_IN_ALL = 256;
// New stranger connections from one IPv4 address or IPv6 /64.
inline constexpr Rate STRANGER_IP_RATE{60, 2};

class ConnectionSlot;

// The admitted connections per endpoint id (every connection of the endpoint, admitted as a
// stranger or as a device) and the stranger connections in all.
class ConnectionCounts {
public:
  ConnectionCounts() = default;
  ConnectionCounts(const ConnectionCounts&) = delete;
  ConnectionCounts& operator=(const ConnectionCounts&) = delete;

  // A slot, or none when the endpoint's or the strangers' limit is reached (nothing changes
  // then). This must outlive the slot.
  std::optional<ConnectionSlot> take(const crypto::EndpointId& id, Caller caller);

  std::uint64_t count_of(const crypto::EndpointId& id) const;
  std::uint64_t strangers() const;

private:
  friend class ConnectionSlot;
  void release_stranger();
  void release(const crypto::EndpointId& id);

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::map<crypto::EndpointId, std::uint64_t> per_endpoint_;
  std::uint64_t strangers_ = 0;
};

// An admitted connection, counted until this ends.
class ConnectionSlot {
public:
  ConnectionSlot(ConnectionCounts& counts, crypto::EndpointId id, Caller caller)
      : counts_(&counts), id_(id), stranger_(caller == Caller::Stranger) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept
      : counts_(std::exchange(other.counts_, nullptr)), id_(other.id_), stranger_(other.stranger_) {
  }
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot();

  bool is_stranger() const { return stranger_; }
  // Stops counting this as a stranger's connection (the peer enrolled); harmless when it
  // does not count as one.
  void release_stranger_part();

private:
  ConnectionCounts* counts_;
  crypto::EndpointId id_;
  bool stranger_;
};

// The key of a stranger's address bucket: a whole IPv4 address, or an IPv6 address's first 64
// bits with the rest zero, so that one /64 shares a bucket.
base::IpAddress stranger_ip_key(const base::IpAddress& address);

// The buckets of new stranger connections by address (STRANGER_IP_RATE).
class StrangerIps {
public:
  StrangerIps() = default;
  StrangerIps(const StrangerIps&) = delete;
  StrangerIps& operator=(const StrangerIps&) = delete;

  // True when a token was taken from the bucket of `address`'s key.
  bool take(const base::IpAddress& address, base::Clock::time_point now);
  std::size_t key_count() const;

private:
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::map<base::IpAddress, Bucket> buckets_;
};

inline bool take_stranger_ip_token(StrangerIps& ips, const base::IpAddress& address,
                                   base::Clock::time_point now) {
  return ips.take(address, now);
}

// Sign-ins that wait for a person at once.
inline constexpr std::size_t WAITING_SIGN_INS = 64;

// The limits of every service of the control plane, one object for the process.
struct Limits {
  Limiter joins{{10, 0.2}, {200, 10}};
  Limiter ticketed_joins{{10, 0.2}, {200, 10}};
  Limiter sign_ins{{5, 0.05}, {30, 0.5}};
  Limiter offers{{20, 0.05}, {20, 0.05}};
  Limiter emails{{5, 0.001}, {50, 0.02}};
  // One object for all watch streams, which hold it by shared ownership.
  std::shared_ptr<Limiter> halves = std::make_shared<Limiter>(Rate{60, 0.5}, Rate{60, 0.5});
  Permits waiting{WAITING_SIGN_INS};
  ConnectionCounts connections;
  StrangerIps stranger_ips;
};

} // namespace quorvel::control
