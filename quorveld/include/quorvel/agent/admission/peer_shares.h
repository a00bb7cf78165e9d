#pragma once
// A pool of places that peers take (connections, forwarded streams, transfers, screen
// sessions): at most a fixed number out at once for all peers together, and a smaller share for
// any one peer, so that one peer holding its places for as long as it likes still leaves the
// others theirs.
//
// A place taken with a way to give it up can be taken back for a peer that holds none: when the
// pool is full, such a peer still gets a place, freed from the peer that holds the most places
// that can be given up; of those that peer gives up its oldest idle one (or, with none idle,
// its oldest). So a few peers filling the pool never keep a further one out.

#include "quorvel/crypto/endpoint_id.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>

namespace quorvel::agent {

// Why no place was given.
enum class ShareRefusal { PoolFull, PeerShareFull };

// How a taken place is given up when the pool takes it back: it ends the work that holds it (a
// connection closed, a stream reset). Called once, on the thread of the peer that gets the
// place, without the pool's lock; the place already counts as free.
using GiveUpPlace = std::function<void()>;
// Whether the work holding a place is idle now. Called under the pool's lock: it must be quick
// and must not touch the pool.
using PlaceIsIdle = std::function<bool()>;

class PeerShares {
public:
  // One taken place; dropping it gives it back.
  class Share {
  public:
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { give_back(); }

    // Tells the pool how to see whether the work holding this place is idle; without one the
    // place counts as idle.
    void watch_idle(PlaceIsIdle is_idle);
    // Gives the place back now; later calls and the destructor do nothing.
    void give_back();

  private:
    friend class PeerShares;
    Share(PeerShares* shares, const crypto::EndpointId& peer, std::uint64_t serial)
        : shares_(shares), peer_(peer), serial_(serial) {}

    // None once given back or moved from.
    PeerShares* shares_;
    crypto::EndpointId peer_;
    std::uint64_t serial_;
  };

  // `per_peer` is at most `total`.
  PeerShares(std::size_t total, std::size_t per_peer) : total_(total), per_peer_(per_peer) {}
  PeerShares(const PeerShares&) = delete;
  PeerShares& operator=(const PeerShares&) = delete;

  // A place for `peer`, or why there is none: PeerShareFull when `peer` holds `per_peer`, else
  // PoolFull when all peers together hold `total` and no place can be taken back for `peer`
  // (it holds some already, or no place out can be given up). A place taken with `give_up` can
  // later be taken back as above. Safe from any thread; the pool must outlive every share
  // taken.
  std::expected<Share, ShareRefusal> take(const crypto::EndpointId& peer, GiveUpPlace give_up = {});
  std::size_t in_use() const;
  std::size_t in_use_by(const crypto::EndpointId& peer) const;
  // The number of peers holding a place.
  std::size_t holders() const;
  std::size_t total() const { return total_; }
  std::size_t per_peer() const { return per_peer_; }

private:
  struct Place {
    GiveUpPlace give_up;
    PlaceIsIdle is_idle;
  };
  // The place to take back for a newcomer, removed from the pool; none when no place can be
  // given up. Needs mu_.
  GiveUpPlace take_back_locked();
  void give_back_locked(const crypto::EndpointId& peer, std::uint64_t serial); // needs mu_

  const std::size_t total_;
  const std::size_t per_peer_;
  mutable std::mutex mu_;
  // Guarded by mu_: the places out, by peer and in the order they were taken (an entry only
  // while the peer holds one), and the serial of the next place.
  std::size_t used_ = 0;
  std::map<crypto::EndpointId, std::map<std::uint64_t, Place>> used_by_;
  std::uint64_t next_serial_ = 0;
};

} // namespace quorvel::agent
