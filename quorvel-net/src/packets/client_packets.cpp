/*
 * Decides whether a packet from a caller may reach the adapter, and writes it there. `deliver`
 * asks for the adapter, which it gets only if that caller's view admits the packet; a packet that
 * is not admitted is dropped without an error.
 */
#include "quorvel/net/packets/client_packets.h"

#include "quorvel/net/packets/view_addresses.h"

#include "quorvel/ip/conversation_table.h"

#include <mutex>
#include <shared_mutex>

namespace quorvel::net {

bool admit_inbound_packet(const CallerView& view, const ip::PacketFlow& flow,
                          base::Clock::time_point now) {
  // A source that is our own address is refused as well: such a packet cannot have come from
  // another device.
  if (!is_own_address(view, flow.destination) || is_own_address(view, flow.source)) {
    return false;
  }
  if (in_private_network(view, flow.source)) {
    return true;
  }
  // With an own exit any source may answer, but like a routed network only within a conversation
  // the packet table already knows.
  if (!in_routed_network(view, flow.source) && !view.exit_is_own) {
    return false;
  }
  if (!view.packet_table) {
    return false;
  }
  std::lock_guard lock(view.packet_table->mu);
  return ip::check_answer(view.packet_table->table, flow, now) ==
         ip::ConversationDecision::Continued;
}

std::shared_ptr<AdapterHandle> admitting_adapter(SharedAdapterState& shared, CallerNumber caller,
                                                 base::ByteView packet, base::Clock& clock) {
  std::optional<ip::PacketFlow> flow = ip::classify_packet(packet);
  if (!flow) {
    return nullptr;
  }
  // Held for the lookup alone. The returned pointer keeps the adapter alive while `deliver` waits
  // without the lock.
  std::shared_lock lock(shared.mu);
  for (const CallerView& view : shared.views) {
    if (view.caller == caller && admit_inbound_packet(view, *flow, clock.now())) {
      return shared.adapter;
    }
  }
  return nullptr;
}

boost::asio::awaitable<void> ClientPackets::deliver(CallerNumber caller, base::Bytes packet) {
  std::shared_ptr<AdapterHandle> adapter = admitting_adapter(*shared_, caller, packet, clock_);
  if (!adapter) {
    co_return;
  }
  base::Result<void> sent = adapter->send_now(packet);
  // Only a full adapter is worth waiting for; other errors drop the packet.
  if (sent || sent.error().kind() != base::ErrorKind::WouldBlock) {
    co_return;
  }
  // Any failure of the waiting write drops the packet as well.
  (void)co_await adapter->send(packet);
}

} // namespace quorvel::net
