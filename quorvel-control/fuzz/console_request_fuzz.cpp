// Reads arbitrary bytes as one stream of a console connection, the way the console service
// reads a request: one frame of at most CONSOLE_FRAME_LIMIT bytes, then a console request. A
// request that is read must encode and read back the same, within the frame limit, and name
// who may send it.

#include "memory_stream.h"

#include "quorvel/control/console/console_server.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/console_messages.h"

#include "quorvel/base/bytes.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  std::optional<base::Result<proto::ConsoleRequest>> read =
      fuzzing::read_from<base::Result<proto::ConsoleRequest>>(
          base::ByteView(data, size), [](fuzzing::MemoryStream& recv) {
            return control::read_console_request<fuzzing::MemoryStream>(recv);
          });
  if (!read) {
    std::abort();
  }
  if (!*read) {
    return 0;
  }
  const proto::ConsoleRequest& request = **read;
  base::Result<base::Bytes> again = proto::encode(request);
  if (!again || again->size() > control::CONSOLE_FRAME_LIMIT) {
    std::abort();
  }
  base::Result<proto::ConsoleRequest> reread = proto::decode<proto::ConsoleRequest>(*again);
  if (!reread || !(*reread == request)) {
    std::abort();
  }
  (void)proto::console_sender(request);
  return 0;
}
