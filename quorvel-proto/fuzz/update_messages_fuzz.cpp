// Reads arbitrary bytes as each message of the update service and of the update helper.

#include "round_trip.h"

#include "quorvel/proto/helper_messages.h"
#include "quorvel/proto/update_messages.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::proto;
  const quorvel::base::ByteView body(data, size);
  fuzz::check_round_trip<UpdateRequest>(body);
  fuzz::check_round_trip<UpdateReply>(body);
  fuzz::check_round_trip<HelperRequest>(body);
  fuzz::check_round_trip<HelperAnswer>(body);
  return 0;
}
