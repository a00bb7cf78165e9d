// Feeds arbitrary bytes to the resolver's reading of DNS answers, as a server or anyone who
// can send to its port might.
#include "dns/dns_message.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::transport::detail;
  // The id is taken from the input so that answers that match get past the first checks.
  const std::uint16_t id = size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 0;
  for (DnsType type : {DnsType::Txt, DnsType::A, DnsType::Aaaa}) {
    (void)decode_dns_answer(quorvel::base::ByteView(data, size), DnsQuestion{"a.test", type, id});
  }
  return 0;
}
