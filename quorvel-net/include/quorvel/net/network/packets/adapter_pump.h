#pragma once
// The pump of one adapter: every packet the computer sends into the adapter goes to the caller
// that owns its source address, as one packet item of the caller's outbox.
//
//     adapter -> read -> header -> the view owning the source -> flow noted -> outbox
//
// On the way it notes the flows this computer opens towards networks reached through
// machines and out through the caller's own exit, so that their answers may come back in.
// What cannot go anywhere is dropped without a word; a slow caller loses packets, never time.
// The pump ends when it is cancelled (silently) or when the adapter stops working, which it
// tells the owner with `AdapterStopped`.

#include "quorvel/net/network/owner/net_system.h"
#include "quorvel/net/network/owner/owner_message.h"
#include "quorvel/net/network/owner/owner_state.h"

#include "quorvel/ip/packets/conversation_table.h"
#include "quorvel/ip/packets/packet_flow.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace quorvel::net {

// The longest packet the private network carries; a longer one is dropped.
inline constexpr std::size_t LARGEST_ADAPTER_PACKET = 1344;
// Reads go into a buffer that holds any packet the device can give, so that a long one is
// seen whole and dropped rather than cut.
inline constexpr std::size_t ADAPTER_READ_BUFFER = 65536;
// The places of each outbox the pump leaves to replies.
inline constexpr std::size_t OUTBOX_PLACES_FOR_REPLIES = 16;
// How long stopping a pump waits for it to end.
inline constexpr std::chrono::seconds PUMP_STOP_WAIT{2};

inline constexpr std::string_view READING_FROM_ADAPTER = "reading from the adapter: ";

// What became of one packet from the adapter.
enum class PumpedPacket {
  Delivered,
  TooLong,    // over LARGEST_ADAPTER_PACKET
  NotJudged,  // a packet the header reader does not take
  NoOwner,    // no view owns its source
  OutboxFull, // fewer free places than the replies need, or the outbox is full or closed
};

// Notes a flow that this computer opens: refreshes a live one (a TCP FIN or RST marks it
// closing) or inserts a new one, making room first. Errors and echo replies change nothing.
void record_outbound_flow(ip::ConversationTable& table, const ip::PacketFlow& flow,
                          base::Clock::time_point now);

// Records the packet's flow in the view's table when it goes to one of the view's routed
// networks, or out through the view's own exit to an address outside the private network.
void track_outbound_packet(const CallerView& view, const ip::PacketFlow& flow, base::Clock& clock);

// One packet read from the adapter, through the shared state's views.
PumpedPacket pump_packet(SharedAdapterState& shared, base::ByteView packet, base::Clock& clock);

struct PumpParts {
  OwnerInbox& inbox;
  std::shared_ptr<SharedAdapterState> shared;
  std::shared_ptr<AdapterHandle> adapter;
  AdapterGeneration generation = 0;
  base::Clock& clock;
};

// Reads and pumps until cancelled or until the adapter stops working.
boost::asio::awaitable<void> pump_adapter_packets(PumpParts parts);

// Starts each adapter's pump as a task on `executor`; `stop` cancels it and waits for it.
class AdapterPumps final : public PacketPumps {
public:
  AdapterPumps(boost::asio::any_io_executor executor, OwnerInbox& inbox, base::Clock& clock)
      : executor_(std::move(executor)), inbox_(inbox), clock_(clock) {}

  std::unique_ptr<RunningPump> start(std::shared_ptr<SharedAdapterState> shared,
                                     std::shared_ptr<AdapterHandle> adapter,
                                     AdapterGeneration generation) override;

private:
  boost::asio::any_io_executor executor_;
  OwnerInbox& inbox_;
  base::Clock& clock_;
};

} // namespace quorvel::net
