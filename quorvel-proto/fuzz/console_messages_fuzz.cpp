// Reads arbitrary bytes as each message of the website console.

#include "round_trip.h"

#include "quorvel/proto/console_messages.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::proto;
  const quorvel::base::ByteView body(data, size);
  fuzz::check_round_trip<ConsoleRequest>(body);
  fuzz::check_round_trip<ConsoleReply>(body);
  return 0;
}
