// Reads arbitrary bytes as a control request frame and as a control reply, and names them as
// a refusal of an unreadable request would.

#include "round_trip.h"

#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::proto;
  const quorvel::base::ByteView body(data, size);
  fuzz::check_round_trip<ControlRequestEnvelope>(body);
  fuzz::check_round_trip<ControlReply>(body);
  (void)name_unreadable_control_request(body);
  return 0;
}
