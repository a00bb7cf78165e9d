// Reads arbitrary bytes as the first frames of forwarded ports, hosts behind a machine, serial
// devices and shared USB devices, and as their answers.

#include "round_trip.h"

#include "quorvel/proto/device_messages.h"
#include "quorvel/proto/forward_messages.h"
#include "quorvel/proto/usb_messages.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::proto;
  const quorvel::base::ByteView body(data, size);
  fuzz::check_round_trip<PortQuestion>(body);
  fuzz::check_round_trip<PortAnswer>(body);
  fuzz::check_round_trip<BehindRequest>(body);
  fuzz::check_round_trip<BehindAnswer>(body);
  fuzz::check_round_trip<DeviceRequest>(body);
  fuzz::check_round_trip<SerialMessage>(body);
  fuzz::check_round_trip<UsbRequest>(body);
  fuzz::check_round_trip<UsbReply>(body);
  return 0;
}
