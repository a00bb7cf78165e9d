#pragma once
// Packets a caller sends through the pipe, into the computer. A packet enters only through the
// caller's own view, which exists while the caller holds its part with an address plan:
//
//     for one of the caller's own addresses here, and not from that address itself;
//     from the private network itself: at once;
//     from a network reached through machines, or from anywhere while the exit is the
//     caller's own: only as the answer to a live flow the pump noted (an echo request from
//     outside never is one).
//
// Everything else, and everything while there is no adapter, is dropped without a word.

#include "quorvel/net/network/callers/connection/caller_connection.h"
#include "quorvel/net/network/owner/owner_state.h"

#include "quorvel/ip/packets/packet_flow.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <vector>

namespace quorvel::net {

// Whether the packet may enter through `view`; an admitted answer refreshes its flow.
bool admit_inbound_packet(const CallerView& view, const ip::PacketFlow& flow,
                          base::Clock::time_point now);

// The adapter to write the caller's packet to, or none when it is dropped.
std::shared_ptr<AdapterHandle> admitting_adapter(SharedAdapterState& shared, CallerNumber caller,
                                                 base::ByteView packet, base::Clock& clock);

// Writes the admitted packets into the adapter together; when the adapter has no room, the
// session waits until it has. A packet the adapter refuses is dropped alone.
class ClientPackets final : public CallerPackets {
public:
  ClientPackets(std::shared_ptr<SharedAdapterState> shared, base::Clock& clock)
      : shared_(std::move(shared)), clock_(clock) {}

  boost::asio::awaitable<void> deliver(CallerNumber caller,
                                       std::vector<base::Bytes> packets) override;

private:
  std::shared_ptr<SharedAdapterState> shared_;
  base::Clock& clock_;
};

} // namespace quorvel::net
