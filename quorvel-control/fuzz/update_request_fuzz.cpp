// Reads arbitrary bytes as the one stream of an update connection, the way the update service
// reads its request: one frame of at most UPDATE_FRAME_LIMIT bytes, then an update request.
// A request that is read must encode and read back the same, within the frame limit; a release
// it carries is checked against the release key without failing.

#include "memory_stream.h"

#include "quorvel/control/updates/release_store.h"
#include "quorvel/control/updates/update_server.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/release_signature.h"
#include "quorvel/proto/update_messages.h"

#include "quorvel/base/bytes.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  std::optional<base::Result<proto::UpdateRequest>> read =
      fuzzing::read_from<base::Result<proto::UpdateRequest>>(
          base::ByteView(data, size), [](fuzzing::MemoryStream& recv) {
            return control::read_update_request<fuzzing::MemoryStream>(recv);
          });
  if (!read) {
    std::abort();
  }
  if (!*read) {
    return 0;
  }
  const proto::UpdateRequest& request = **read;
  base::Result<base::Bytes> again = proto::encode(request);
  if (!again || again->size() > control::UPDATE_FRAME_LIMIT) {
    std::abort();
  }
  base::Result<proto::UpdateRequest> reread = proto::decode<proto::UpdateRequest>(*again);
  if (!reread || !(*reread == request)) {
    std::abort();
  }
  if (const auto* publish = std::get_if<proto::UpdateRequest::Publish>(&request.value)) {
    (void)proto::verify_signed_release(proto::built_in_release_key(), *publish);
    (void)control::is_stored_target_name(publish->release.target);
  }
  if (const auto* promote = std::get_if<proto::UpdateRequest::Promote>(&request.value)) {
    for (const proto::SignedRelease& element : promote->releases) {
      (void)proto::verify_stable_signature(proto::built_in_release_key(), element.release,
                                           element.sig);
    }
  }
  return 0;
}
