#pragma once
// A pool of places for long work that peers start (transfers, screen sessions): at most a fixed
// number out at once for all peers together, and a smaller share for any one peer, so that one
// peer holding its places for as long as it likes still leaves the others theirs.

#include "quorvel/crypto/endpoint_id.h"

#include <cstddef>
#include <expected>
#include <map>
#include <mutex>

namespace quorvel::agent {

// Why no place was given.
enum class ShareRefusal { PoolFull, PeerShareFull };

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

  private:
    friend class PeerShares;
    Share(PeerShares* shares, const crypto::EndpointId& peer) : shares_(shares), peer_(peer) {}
    void give_back();

    // None once given back or moved from.
    PeerShares* shares_;
    crypto::EndpointId peer_;
  };

  // `per_peer` is at most `total`.
  PeerShares(std::size_t total, std::size_t per_peer) : total_(total), per_peer_(per_peer) {}
  PeerShares(const PeerShares&) = delete;
  PeerShares& operator=(const PeerShares&) = delete;

  // A place for `peer`, or why there is none: PoolFull when all peers together hold `total`,
  // else PeerShareFull when `peer` holds `per_peer`. Safe from any thread; the pool must
  // outlive every share taken.
  std::expected<Share, ShareRefusal> take(const crypto::EndpointId& peer);
  std::size_t in_use() const;
  std::size_t in_use_by(const crypto::EndpointId& peer) const;
  std::size_t total() const { return total_; }
  std::size_t per_peer() const { return per_peer_; }

private:
  const std::size_t total_;
  const std::size_t per_peer_;
  mutable std::mutex mu_;
  // Guarded by mu_: the places out, and by peer (an entry only while above zero).
  std::size_t used_ = 0;
  std::map<crypto::EndpointId, std::size_t> used_by_;
};

} // namespace quorvel::agent
