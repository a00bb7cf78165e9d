// Reads arbitrary bytes as a signed-rules document and as a people directory. A document
// that reads encodes again, the new bytes read, and from then on writing and reading agree
// byte for byte.

#include "quorvel/mesh/rules/rules_document.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const base::ByteView bytes(data, size);
  (void)mesh::decode_directory(bytes);
  (void)mesh::document_has_section(bytes, 11);
  auto document = mesh::decode_document(bytes);
  if (!document) {
    return 0;
  }
  auto again = mesh::encode_document(*document, bytes);
  if (!again) {
    std::abort();
  }
  auto second = mesh::decode_document(*again);
  if (!second) {
    std::abort();
  }
  // One rewrite moves what was written in an unusual place (a name under the network's own
  // domain in the first piece of the DNS settings, say) to where this program writes it.
  auto third = mesh::encode_document(*second, *again);
  if (!third || *third != *again) {
    std::abort();
  }
  auto fourth = mesh::decode_document(*third);
  if (!fourth || !(*fourth == *second)) {
    std::abort();
  }
  return 0;
}
