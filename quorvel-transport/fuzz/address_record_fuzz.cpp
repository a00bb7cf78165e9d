// Feeds arbitrary record texts to the reading of address records, as anyone who can place a
// TXT record under an address service's zone might.
#include "paths/address_record.h"

#include "quorvel/base/hex.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::transport;
  // The first 32 bytes are the id asked for, so that inputs can name it and get past that
  // check; the rest is the record's binary form, put into its text form.
  if (size < EndpointId::SIZE) {
    return 0;
  }
  EndpointId::Array id{};
  std::copy(data, data + EndpointId::SIZE, id.begin());
  const quorvel::base::ByteView body(data + EndpointId::SIZE, size - EndpointId::SIZE);
  const std::string text = std::string(detail::RECORD_TEXT_PREFIX) + quorvel::base::to_base32(body);
  // A fixed wall clock in 2025, so that a found input reads the same on every run.
  const std::chrono::system_clock::time_point now(std::chrono::milliseconds(1'760'000'000'000));
  (void)detail::decode_address_record(text, EndpointId(id), now);
  (void)detail::decode_address_record(std::string_view(reinterpret_cast<const char*>(data), size),
                                      EndpointId(id), now);
  return 0;
}
