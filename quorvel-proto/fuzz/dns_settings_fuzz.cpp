// Reads arbitrary bytes as DNS settings and checks them as the control plane does before it
// stores them: the check never crashes, and what it accepts is in normal form, so checking it
// again gives the same record.

#include "quorvel/proto/dns_settings.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  auto settings = proto::decode<proto::DnsSettings>(base::ByteView(data, size));
  if (!settings) {
    return 0;
  }
  (void)proto::own_answer_names(*settings);
  auto checked = proto::validate_dns_settings(*settings);
  if (!checked) {
    if (checked.error().message().empty()) {
      std::abort();
    }
    return 0;
  }
  auto again = proto::validate_dns_settings(*checked);
  if (!again || !(*again == *checked)) {
    std::abort();
  }
  if (!proto::encode(*checked)) {
    std::abort();
  }
  return 0;
}
