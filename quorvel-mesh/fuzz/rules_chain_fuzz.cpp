// Reads arbitrary bytes as the signed-rules state a device receives and checks it as a chain
// from its first version, then as versions after the state it gives.

#include "quorvel/mesh/rules/rules_chain.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/signed_rules.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  auto state = proto::decode<proto::TrustState>(base::ByteView(data, size));
  if (!state) {
    return 0;
  }
  auto known = mesh::check_first_rules_version(*state);
  if (!known) {
    return 0;
  }
  if (known->headers.empty() || known->headers.size() > mesh::MAX_KEPT_HEADERS) {
    std::abort();
  }
  // The same state again changes nothing.
  auto same = mesh::check_rules_chain(*known, *state, 0);
  if (!same || same->headers != known->headers || same->document_bytes != known->document_bytes) {
    std::abort();
  }
  (void)mesh::check_rules_records_tail(*known, known->headers.front().header.number);
  return 0;
}
