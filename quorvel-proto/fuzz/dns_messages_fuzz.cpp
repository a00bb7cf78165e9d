// Reads arbitrary bytes as each message of the DNS settings protocol.
//
// Reading DNS settings merges their form (records sorted, search domains under the network's
// domain first, the newer part dropped for older settings), so the bytes that come back are
// not always the bytes that went in. What must hold is that one pass settles them: what a
// decoded message encodes to decodes to an equal message and encodes to the same bytes.

#include "quorvel/proto/dns_messages.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {
using namespace quorvel;

template <class T> void check_settled_round_trip(base::ByteView data) {
  auto first = proto::decode<T>(data);
  if (!first) {
    return;
  }
  auto bytes = proto::encode(*first);
  if (!bytes) {
    // Everything decoded was valid UTF-8, so it encodes.
    std::abort();
  }
  auto second = proto::decode<T>(*bytes);
  if (!second) {
    std::abort();
  }
  auto again = proto::encode(*second);
  if (!again || *again != *bytes) {
    std::abort();
  }
  auto third = proto::decode<T>(*again);
  if (!third || !(*third == *second)) {
    std::abort();
  }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::ByteView body(data, size);
  check_settled_round_trip<proto::DnsRequest>(body);
  check_settled_round_trip<proto::DnsReply>(body);
  return 0;
}
