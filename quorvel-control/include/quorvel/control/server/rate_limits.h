#pragma once
// The control plane's rate limits: token buckets per caller, the budget of every request, a bucket
// shared by all strangers, the permits of sign-ins that wait for a person, the counts of
// admitted connections (with the strangers' slots, their share kept for joins and sign-ins,
// and the eviction of idle ones), and the count of what strangers make the services log.
//
// A bucket holds up to `burst` tokens and gains `per_sec` tokens a second; a request takes one
// token or is refused. A `Limiter` keeps one bucket per key (an endpoint id, or the hash of an
// e-mail address) and one bucket that every caller who is not an enrolled device shares, so a
// crowd of strangers cannot outrun it with fresh keys. Buckets are refilled when they are
// used, from the instants of the replaceable clock that the callers pass; a table that holds
// more than PRUNE_ABOVE keys forgets the buckets that would be full again anyway.
//
// Every class keeps its state behind a private mutex, held only for the counting.

#include "quorvel/control/server/stranger_noise.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/ip_address.h"

#include "quorvel/crypto/endpoint_id.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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
// Of the strangers' slots, the ones that only joins and sign-ins may use: strangers asking
// anything else hold at most STRANGER_CONNECTIONS_IN_ALL - JOINING_SHARE.
inline constexpr std::uint64_t JOINING_SHARE = 64;
// How long a stranger of the control protocol has for its first whole request before its slot
// may go to a newcomer even while a stream of it is in service: a device that joins or signs
// in sends its request at once, while a flood that trickles bytes or holds streams open
// without a request would keep every slot busy.
inline constexpr std::chrono::seconds STRANGER_REQUEST_GRACE{2};
// New stranger connections from one IPv4 address or IPv6 /64.
inline constexpr Rate STRANGER_IP_RATE{60, 2};

// What a stranger's connection is used for, as its slot knows it: nothing asked yet (the
// control protocol, where a join may come), a join or sign-in, or anything else (every other
// protocol is this from its start).
enum class StrangerUse { Unknown, Joining, Other };

// How a stranger's connection is admitted.
struct StrangerAdmission {
  // The key of its address (`stranger_ip_key`); none when it came through a relay.
  std::optional<base::IpAddress> address;
  StrangerUse use = StrangerUse::Unknown;
  base::Clock::time_point now{};
  // Closes the connection when its slot goes to a newcomer; called without any lock held.
  std::function<void()> evict;
};

class ConnectionSlot;
class StrangerSlot;

// The admitted connections per endpoint id (every connection of the endpoint, admitted as a
// stranger or as a device) and the strangers' slots.
//
// A stranger's slot is idle while none of its connection's streams is in service
// (`StrangerSlot::in_service`). When every stranger slot is taken, a newcomer takes the slot of
// a stranger that has not sent a whole request within STRANGER_REQUEST_GRACE of its admission
// (its use is still unknown), in service or not, and else of an idle one: of the address that
// holds the most such slots (the relayed strangers count as one address), the one waiting
// longest, whose connection is then closed. Strangers that ask anything but a join or a
// sign-in never hold more than the slots outside JOINING_SHARE.
class ConnectionCounts {
public:
  ConnectionCounts() = default;
  ConnectionCounts(const ConnectionCounts&) = delete;
  ConnectionCounts& operator=(const ConnectionCounts&) = delete;

  // A slot, or none when the endpoint's limit is reached or every stranger slot that
  // `admission` could use is taken and in service (nothing changes then). This must outlive
  // the slot.
  std::optional<ConnectionSlot> take(const crypto::EndpointId& id, Caller caller,
                                     StrangerAdmission admission = {});

  std::uint64_t count_of(const crypto::EndpointId& id) const;
  std::uint64_t strangers() const;

private:
  friend class ConnectionSlot;
  friend class StrangerSlot;

  struct Stranger {
    std::optional<base::IpAddress> address;
    StrangerUse use = StrangerUse::Unknown;
    // Streams in service; idle at 0.
    std::uint64_t busy = 0;
    base::Clock::time_point admitted{};
    base::Clock::time_point idle_since{};
    std::function<void()> evict;
  };

  // Takes out at `now` the entry of a stranger that may give its slot up (one whose use passes
  // `may_go`, in the order the class comment gives) and returns its eviction; none when no
  // entry may. Needs mu_.
  std::optional<std::function<void()>>
  evict_locked(const std::function<bool(const Stranger&)>& may_go, base::Clock::time_point now);
  std::uint64_t others_locked() const;

  bool use_for(std::uint64_t number, StrangerUse use);
  void begin_service(std::uint64_t number);
  void end_service(std::uint64_t number, base::Clock::time_point now);
  void release_stranger(std::uint64_t number);
  void release(const crypto::EndpointId& id);

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::map<crypto::EndpointId, std::uint64_t> per_endpoint_;
  std::map<std::uint64_t, Stranger> strangers_;
  std::uint64_t next_number_ = 0;
};

// A stranger's slot as its connection's streams use it; copies refer to the same slot, which
// may be gone (given back, evicted, or no longer a stranger's): then nothing changes.
class StrangerSlot {
public:
  StrangerSlot(ConnectionCounts& counts, std::uint64_t number)
      : counts_(&counts), number_(number) {}

  // Whether the connection may ask for a request of `use` (Joining or Other): a join or sign-in
  // always, anything else while the strangers asking it hold fewer than the slots outside
  // JOINING_SHARE (or this one already counts among them). False also when the slot is gone.
  bool use_for(StrangerUse use) const { return counts_->use_for(number_, use); }

  // One stream in service until this ends; the slot is idle again from `clock`'s now then.
  // `clock` must outlive it.
  class Service;
  Service in_service(base::Clock& clock) const;

private:
  ConnectionCounts* counts_;
  std::uint64_t number_;
};

class StrangerSlot::Service {
public:
  Service(StrangerSlot slot, base::Clock& clock) : slot_(slot), clock_(&clock) {
    slot_->counts_->begin_service(slot_->number_);
  }
  Service(Service&& other) noexcept
      : slot_(std::exchange(other.slot_, std::nullopt)), clock_(other.clock_) {}
  Service& operator=(Service&&) = delete;
  ~Service() {
    if (slot_) {
      slot_->counts_->end_service(slot_->number_, clock_->now());
    }
  }

private:
  std::optional<StrangerSlot> slot_;
  base::Clock* clock_;
};

inline StrangerSlot::Service StrangerSlot::in_service(base::Clock& clock) const {
  return Service(*this, clock);
}

// An admitted connection, counted until this ends.
class ConnectionSlot {
public:
  ConnectionSlot(ConnectionCounts& counts, crypto::EndpointId id,
                 std::optional<std::uint64_t> stranger)
      : counts_(&counts), id_(id), stranger_(stranger) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept
      : counts_(std::exchange(other.counts_, nullptr)), id_(other.id_),
        stranger_(std::exchange(other.stranger_, std::nullopt)) {}
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot();

  bool is_stranger() const { return stranger_.has_value(); }
  // The stranger's part of the slot; none for a device.
  std::optional<StrangerSlot> stranger() const;
  // Stops counting this as a stranger's connection (the peer enrolled); harmless when it
  // does not count as one.
  void release_stranger_part();

private:
  ConnectionCounts* counts_;
  crypto::EndpointId id_;
  // The stranger entry's number; none for a device.
  std::optional<std::uint64_t> stranger_;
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

// Every control request of a device, and of a stranger what is not a join or a sign-in (those
// have limits of their own): far above what a device or a person's console asks, so that only
// a flood meets it.
inline constexpr Rate REQUEST_BUDGET{200, 20};
inline constexpr Rate STRANGER_REQUEST_BUDGET{400, 40};

// Sign-ins that wait for a person at once.
inline constexpr std::size_t WAITING_SIGN_INS = 64;

// The limits of every service of the control plane, one object for the process.
struct Limits {
  Limiter joins{{10, 0.2}, {200, 10}};
  Limiter ticketed_joins{{10, 0.2}, {200, 10}};
  Limiter sign_ins{{5, 0.05}, {30, 0.5}};
  Limiter offers{{20, 0.05}, {20, 0.05}};
  Limiter emails{{5, 0.001}, {50, 0.02}};
  Limiter requests{REQUEST_BUDGET, STRANGER_REQUEST_BUDGET};
  // One object for all watch streams, which hold it by shared ownership.
  std::shared_ptr<Limiter> halves = std::make_shared<Limiter>(Rate{60, 0.5}, Rate{60, 0.5});
  Permits waiting{WAITING_SIGN_INS};
  ConnectionCounts connections;
  StrangerIps stranger_ips;
  // What strangers make every service log.
  StrangerNoise noise;
};

} // namespace quorvel::control
