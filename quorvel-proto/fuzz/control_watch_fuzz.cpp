// Reads arbitrary bytes as a watch event, as a watch upload, and as the control plane reads
// uploads (dropping later kinds and oversize halves).

#include "round_trip.h"

#include "quorvel/proto/control_watch.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::proto;
  const quorvel::base::ByteView body(data, size);
  fuzz::check_round_trip<ControlWatchEvent>(body);
  fuzz::check_round_trip<ControlWatchUpload>(body);
  // Whatever the control plane takes from a frame must be what the frame decodes to.
  auto upload = read_watch_upload(body);
  auto decoded = decode<ControlWatchUpload>(body);
  if (upload && upload->has_value() && (!decoded || !(**upload == *decoded))) {
    std::abort();
  }
  return 0;
}
