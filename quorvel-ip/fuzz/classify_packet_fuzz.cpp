// Classifies arbitrary bytes as an IP packet, and feeds whatever it names through a
// conversation table both ways.

#include "quorvel/ip/packets/conversation_table.h"
#include "quorvel/ip/packets/packet_flow.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Bytes that classify as no packet end the run at once; for the rest, the flow's own addresses
// become those of the sender and receiver, so the table is asked about devices that match the
// packet.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  auto flow = ip::classify_packet(base::ByteView(data, size));
  if (!flow) {
    return 0;
  }
  if (flow->source.family() != flow->destination.family() ||
      flow->flow_key.from.family() != flow->source.family() ||
      flow->flow_key.to.family() != flow->source.family()) {
    std::abort();
  }
  ip::ConversationTable table;
  const base::Clock::time_point now{};
  ip::DeviceAddresses sender;
  ip::DeviceAddresses receiver;
  // The check above found both families equal, so a source that holds IPv4 means the destination's
  // v4() can be dereferenced too.
  if (const base::Ipv4Address* v4 = flow->source.v4()) {
    sender.v4 = *v4;
    receiver.v4 = *flow->destination.v4();
  } else {
    sender.v6 = *flow->source.v6();
    receiver.v6 = *flow->destination.v6();
  }
  const proto::PortRange all{1, 65535};
  (void)ip::open_conversation(table, *flow, sender, receiver, {&all, 1}, now);
  (void)ip::check_answer(table, *flow, now);
  return 0;
}
