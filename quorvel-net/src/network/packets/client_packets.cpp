/*
 * Brings a caller's inbound packets to the adapter and drops those its view does not admit.
 * deliver filters the whole batch first, then writes with send_now and turns to the waiting send
 * once the adapter takes none. The shared state's lock is held only while a packet is judged, not
 * while packets are written.
 */
#include "quorvel/net/network/packets/client_packets.h"

#include "quorvel/net/network/packets/view_addresses.h"

#include "quorvel/ip/packets/conversation_table.h"

#include "quorvel/base/packet_awake.h"

#include <mutex>
#include <shared_mutex>
#include <span>

namespace quorvel::net {

bool admit_inbound_packet(const CallerView& view, const ip::PacketFlow& flow,
                          base::Clock::time_point now) {
  if (!is_own_address(view, flow.destination) || is_own_address(view, flow.source)) {
    return false;
  }
  // A source in the private network may start a conversation; one outside it gets in only as the
  // answer to a conversation in the packet table.
  if (in_private_network(view, flow.source)) {
    return true;
  }
  if (!in_routed_network(view, flow.source) && !view.exit_is_own) {
    return false;
  }
  if (!view.packet_table) {
    return false;
  }
  // admitting_adapter holds the shared state's lock only in shared mode, so the table needs this
  // lock of its own.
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
  std::shared_lock lock(shared.mu);
  for (const CallerView& view : shared.views) {
    if (view.caller == caller && admit_inbound_packet(view, *flow, clock.now())) {
      return shared.adapter;
    }
  }
  return nullptr;
}

boost::asio::awaitable<void> ClientPackets::deliver(CallerNumber caller,
                                                    std::vector<base::Bytes> packets) {
  base::note_packet_work();
  std::shared_ptr<AdapterHandle> adapter;
  std::vector<base::ByteView> admitted;
  admitted.reserve(packets.size());
  for (const base::Bytes& packet : packets) {
    if (std::shared_ptr<AdapterHandle> to = admitting_adapter(*shared_, caller, packet, clock_)) {
      adapter = std::move(to);
      // Only a view is kept; the bytes live in packets, which this coroutine owns until it ends.
      admitted.emplace_back(packet);
    }
  }
  // If nothing was admitted adapter is null, but the loop then never runs.
  std::span<const base::ByteView> left(admitted);
  while (!left.empty()) {
    base::Result<std::size_t> sent = adapter->send_now(left);
    if (!sent) {
      left = left.subspan(1); // refused: that packet alone is dropped
      continue;
    }
    left = left.subspan(*sent);
    if (*sent == 0) {
      // Any failure of the waiting write drops the rest as well.
      (void)co_await adapter->send(left);
      co_return;
    }
  }
}

} // namespace quorvel::net
