// Reads arbitrary bytes as the body of a question on the network service's pipe, and checks
// that what reads writes back as a question that reads the same.

#include "quorvel/ip/pipes/network_pipe_messages.h"

#include "quorvel/proto/codec.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  auto request = proto::decode<ip::NetworkPipeRequest>(base::ByteView(data, size));
  if (!request) {
    return 0;
  }
  auto written = proto::encode(*request);
  if (!written) {
    std::abort();
  }
  auto again = proto::decode<ip::NetworkPipeRequest>(*written);
  if (!again || !(*again == *request)) {
    std::abort();
  }
  return 0;
}
