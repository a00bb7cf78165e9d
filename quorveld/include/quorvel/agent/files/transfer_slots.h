#pragma once
// The limit on file transfers that run at once. Downloads, uploads and file changes each take a
// slot before they touch a file and hold it until their request ends; a request that finds
// every slot taken, or its peer's share of them, is refused at once rather than queued. Facts
// and listings take none.

#include "quorvel/agent/admission/peer_shares.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/error.h"

#include <cstddef>
#include <string_view>

namespace quorvel::agent {

inline constexpr std::size_t MAX_TRANSFERS = 16;
// Half of them: a peer that keeps its transfers idle leaves the other half to the others.
inline constexpr std::size_t MAX_TRANSFERS_PER_PEER = MAX_TRANSFERS / 2;
// "{}" is the limit.
inline constexpr std::string_view TRANSFERS_BUSY = "agent is already running {} transfers";
// "{}" is the peer's share.
inline constexpr std::string_view TRANSFERS_BUSY_FOR_PEER =
    "this device is already running {} transfers on this machine";

class TransferSlots {
public:
  using Slot = PeerShares::Share;

  TransferSlots() : shares_(MAX_TRANSFERS, MAX_TRANSFERS_PER_PEER) {}
  TransferSlots(const TransferSlots&) = delete;
  TransferSlots& operator=(const TransferSlots&) = delete;

  // A slot for `peer`, or Busy (a place failure): TRANSFERS_BUSY when all are taken,
  // TRANSFERS_BUSY_FOR_PEER when `peer` holds its share. Safe from any thread; the slots must
  // outlive every slot taken.
  base::Result<Slot> take(const crypto::EndpointId& peer);
  std::size_t in_use() const { return shares_.in_use(); }

private:
  PeerShares shares_;
};

} // namespace quorvel::agent
