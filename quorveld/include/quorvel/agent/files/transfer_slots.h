#pragma once
// The limit on file transfers that run at once. Downloads, uploads and file changes each take a
// slot before they touch a file and hold it until their request ends; a request that finds
// its peer's share taken, or every slot taken by devices that already hold them, is refused at
// once rather than queued. A device holding none gets one even then: the device holding the
// most gives up its oldest download or upload, which ends. Facts and listings take none.

#include "quorvel/agent/admission/peer_shares.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/error.h"
#include "quorvel/base/notice.h"

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>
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

// The end of a transfer whose slot went to a device that held none.
inline constexpr std::string_view TRANSFER_GAVE_WAY =
    "the transfer gave way to another device's; try again later";

class TransferSlots {
public:
  struct Slot {
    PeerShares::Share share;
    // Given when the slot is taken back for a device that holds none: the transfer then ends.
    // None for a slot that is never taken back.
    std::shared_ptr<base::Notice> given_up;
  };

  TransferSlots() : shares_(MAX_TRANSFERS, MAX_TRANSFERS_PER_PEER) {}
  TransferSlots(const TransferSlots&) = delete;
  TransferSlots& operator=(const TransferSlots&) = delete;

  // A slot for `peer`, or Busy (a place failure): TRANSFERS_BUSY_FOR_PEER when `peer` holds its
  // share, TRANSFERS_BUSY when all are taken and none can be taken back for it. With an
  // executor (where the transfer waits for `given_up`), the slot can be taken back for a
  // device holding none; its transfer must then end. Safe from any thread; the slots must
  // outlive every slot taken.
  base::Result<Slot> take(const crypto::EndpointId& peer);
  base::Result<Slot> take(const crypto::EndpointId& peer, boost::asio::any_io_executor executor);
  std::size_t in_use() const { return shares_.in_use(); }

private:
  static base::Error refusal(ShareRefusal refusal);

  PeerShares shares_;
};

} // namespace quorvel::agent
