// Reads arbitrary bytes as each message of the update service, the update helper and the
// update questions between devices.

#include "round_trip.h"

#include "quorvel/proto/helper_messages.h"
#include "quorvel/proto/update_messages.h"
#include "quorvel/proto/upgrade_messages.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::proto;
  const quorvel::base::ByteView body(data, size);
  fuzz::check_round_trip<UpdateRequest>(body);
  fuzz::check_round_trip<UpdateReply>(body);
  fuzz::check_round_trip<HelperRequest>(body);
  fuzz::check_round_trip<HelperAnswer>(body);
  fuzz::check_round_trip<UpgradeRequest>(body);
  fuzz::check_round_trip<UpgradeReply>(body);
  return 0;
}
