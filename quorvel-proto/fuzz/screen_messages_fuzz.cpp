// Reads arbitrary bytes as the screen's input from a viewer and as the helper's messages.

#include "round_trip.h"

#include "quorvel/proto/screen_messages.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::proto;
  const quorvel::base::ByteView body(data, size);
  fuzz::check_round_trip<ScreenInput>(body);
  fuzz::check_round_trip<ScreenMessage>(body);
  return 0;
}
