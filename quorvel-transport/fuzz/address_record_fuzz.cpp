// Feeds arbitrary record texts to the reading of address records, as anyone who can place a
// TXT record under an address service's zone might.
#include "address_record.h"

#include "quorvel/base/hex.h"

#include <algorithm>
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
  (void)detail::decode_address_record(text, EndpointId(id));
  (void)detail::decode_address_record(std::string_view(reinterpret_cast<const char*>(data), size),
                                      EndpointId(id));
  return 0;
}
