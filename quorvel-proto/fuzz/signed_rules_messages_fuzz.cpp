// Reads arbitrary bytes as each message of the signed-rules exchange and as the records that
// travel inside them.

#include "round_trip.h"

#include "quorvel/proto/signed_rules_messages.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::proto;
  const quorvel::base::ByteView body(data, size);
  fuzz::check_round_trip<TrustRequest>(body);
  fuzz::check_round_trip<TrustReply>(body);
  fuzz::check_round_trip<Claim>(body);
  fuzz::check_round_trip<TicketTrust>(body);
  return 0;
}
