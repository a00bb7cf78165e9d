// Refuses arbitrary bytes for every reason: an answer, when there is one, must be a packet of
// the refused packet's family that is itself never answered.

#include "quorvel/ip/packets/packet_flow.h"
#include "quorvel/ip/packets/refusal.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const base::ByteView packet(data, size);
  for (std::uint8_t reason = 0; reason < 4; ++reason) {
    auto answer = ip::build_refusal(packet, static_cast<ip::RefusalKind>(reason));
    if (!answer) {
      continue;
    }
    auto refused = ip::classify_packet(packet);
    auto flow = ip::classify_packet(*answer);
    if (!refused || !flow || flow->source.family() != refused->source.family()) {
      std::abort();
    }
    if (ip::build_refusal(*answer, static_cast<ip::RefusalKind>(reason))) {
      std::abort();
    }
  }
  return 0;
}
