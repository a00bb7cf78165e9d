// Reads arbitrary bytes as the frames a caller writes to the network helper's pipe, and as
// one request body; whatever decodes must encode and decode back to itself.

#include "quorvel/ip/pipes/net_frame.h"
#include "quorvel/ip/pipes/net_messages.h"

#include "quorvel/proto/codec.h"

#include "quorvel/sys/local_pipe.h"

#include "quorvel/base/runtime.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {
using namespace quorvel;
namespace asio = boost::asio;

// Aborts if the request cannot be encoded, if its encoding does not decode, or if the result
// differs from the request.
void check_round_trip(const ip::NetRequest& request) {
  auto encoded = proto::encode(request);
  if (!encoded) {
    std::abort();
  }
  auto again = ip::decode_net_request(*encoded);
  if (!again || !(*again == request)) {
    std::abort();
  }
}

void read_frames(base::ByteView bytes) {
  asio::io_context io;
  sys::LocalStream writer(io), reader(io);
  asio::local::connect_pair(writer, reader);
  asio::write(writer, asio::buffer(bytes.data(), bytes.size()));
  // With the writing end closed, the reader meets the end of the stream after the last byte, so
  // the loop below ends instead of waiting for more.
  writer.close();
  auto task = [&]() -> asio::awaitable<base::Result<void>> {
    for (;;) {
      auto item = co_await ip::read_net_frame(reader);
      if (!item) {
        co_return base::ok();
      }
      // Items of another kind are passed over and reading goes on; only a failed read ends the
      // loop.
      if (const auto* request = std::get_if<ip::NetRequest>(&*item)) {
        check_round_trip(*request);
      }
    }
  };
  base::spawn(io.get_executor(), "reader", task(), [](base::Result<void>) {});
  // Runs the reader to its end before returning, as the task holds references to this function's
  // locals.
  io.run();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::ByteView bytes(data, size);
  // Bytes that are no bare request body still go on to the frame reader.
  if (auto request = ip::decode_net_request(bytes)) {
    check_round_trip(*request);
  }
  read_frames(bytes);
  return 0;
}
