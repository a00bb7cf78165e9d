// Feeds arbitrary bytes to the relay's frame reader as a stream would deliver them, cut into
// pieces whose sizes the input's first byte picks, and decodes every frame that comes out.
// The reader must never hand out a payload over its limit nor more bytes than came in, and
// a frame that decodes must encode again to the bytes it came from (for the types whose
// encoding is fixed by their fields).

#include "quorvel/transport/relay/relay_frames.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using namespace quorvel;
using namespace quorvel::transport;

void check(const RawRelayFrame& raw) {
  if (raw.payload.size() > MAX_RELAY_FRAME_PAYLOAD) {
    std::abort();
  }
  auto decoded = decode_relay_frame(raw);
  if (!decoded || !*decoded) {
    return;
  }
  base::Bytes again;
  if (!encode_relay_frame(**decoded, again)) {
    std::abort(); // whatever decodes is within the limits encoding checks
  }
  // A ServerInfo without discovery drops the id bytes, and other bits of a hello's flags are
  // kept as they came; every other frame encodes to its exact bytes.
  if (std::holds_alternative<ServerInfoFrame>(**decoded)) {
    return;
  }
  if (again.size() != RELAY_FRAME_HEADER_LEN + raw.payload.size() || again[0] != raw.type ||
      std::memcmp(again.data() + RELAY_FRAME_HEADER_LEN, raw.payload.data(), raw.payload.size()) !=
          0) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::size_t piece = 1 + data[0] % 64;
  base::ByteView input(data + 1, size - 1);
  // A small limit too, so that the refusal of long frames is reached with short inputs.
  RelayFrameReader reader(data[0] & 0x80 ? 300 : MAX_RELAY_FRAME_PAYLOAD);
  std::size_t fed = 0;
  std::size_t handed_out = 0;
  while (!input.empty()) {
    base::ByteView part = input.first(piece < input.size() ? piece : input.size());
    input = input.subspan(part.size());
    if (part.size() % 2 == 0) {
      reader.append(part);
    } else {
      auto room = reader.prepare();
      std::size_t n = room.size() < part.size() ? room.size() : part.size();
      std::memcpy(room.data(), part.data(), n);
      reader.commit(n);
      reader.append(part.subspan(n));
    }
    fed += part.size();
    for (;;) {
      auto raw = reader.next();
      if (!raw) {
        return 0; // framing lost: the session would end here
      }
      if (!*raw) {
        break;
      }
      handed_out += RELAY_FRAME_HEADER_LEN + (*raw)->payload.size();
      check(**raw);
    }
    if (handed_out + reader.buffered() != fed) {
      std::abort();
    }
  }
  return 0;
}
