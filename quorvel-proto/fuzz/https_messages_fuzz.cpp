// Reads arbitrary bytes as each message of the HTTPS protocol, and as the DER of an authority
// and of a machine certificate, which reach the checks straight from a peer.

#include "round_trip.h"

#include "quorvel/proto/https_authority.h"
#include "quorvel/proto/https_certificate.h"
#include "quorvel/proto/https_messages.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::proto;
  const quorvel::base::ByteView body(data, size);
  fuzz::check_round_trip<HttpsRequest>(body);
  fuzz::check_round_trip<HttpsReply>(body);
  (void)check_network_authority(body);
  const std::vector<std::string> domains{"web.quorvel"};
  (void)check_network_authority(body, domains);
  (void)parse_machine_certificate(body);
  return 0;
}
