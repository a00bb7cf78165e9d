// Reads arbitrary bytes as the stream of the one request of a network, DNS settings or subnet
// connection, the way their shared core reads it: one frame within the service's limit, then
// the service's request, and for a body that does not decode the kind its refusal names. The
// first byte picks the service. A request that decodes must encode and read back the same.

#include "memory_stream.h"

#include "quorvel/control/networks/dns_server.h"
#include "quorvel/control/networks/network_server.h"
#include "quorvel/control/networks/subnet_server.h"
#include "quorvel/control/server/request_connection.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/control_error.h"
#include "quorvel/proto/dns_messages.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/network_messages.h"

#include "quorvel/base/bytes.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

using namespace quorvel;

template <class Request>
void read_body(const control::RequestService& service, base::ByteView body) {
  base::Result<Request> request = proto::decode<Request>(body);
  if (request) {
    // What decodes encodes, and reads back as the same request.
    base::Result<base::Bytes> again = proto::encode(*request);
    if (!again) {
      std::abort();
    }
    base::Result<Request> reread = proto::decode<Request>(*again);
    if (!reread || !(*reread == *request)) {
      std::abort();
    }
    return;
  }
  std::string kind =
      proto::name_unreadable_request(body, proto::RequestEnvelope::None, service.kinds);
  const std::optional<std::uint64_t> index = control::leading_kind_index(body);
  if (index && *index < service.kinds.size() && kind != service.kinds[*index]) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::uint8_t pick = data[0] % 3;
  const base::ByteView stream(data + 1, size - 1);
  const control::RequestService& service = pick == 0   ? control::network_service()
                                           : pick == 1 ? control::dns_service()
                                                       : control::subnet_service();
  boost::asio::io_context io;
  std::optional<base::Result<base::Bytes>> frame;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        fuzzing::MemoryStream recv(io.get_executor(), stream);
        frame = co_await proto::read_frame(recv, service.frame_limit);
      },
      boost::asio::detached);
  io.run();
  if (!frame || !*frame) {
    return 0;
  }
  if ((*frame)->size() > service.frame_limit) {
    std::abort();
  }
  const base::ByteView body(**frame);
  if (pick == 0) {
    read_body<proto::NetworkRequest>(service, body);
  } else if (pick == 1) {
    read_body<proto::DnsRequest>(service, body);
  } else {
    read_body<proto::SubnetRequest>(service, body);
  }
  return 0;
}
