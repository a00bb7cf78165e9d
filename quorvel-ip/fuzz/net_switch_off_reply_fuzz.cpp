// Reads arbitrary bytes as the frames the network helper answers on its pipe, as the one-off
// switch-off reads them: the reader ends at the first failure without reading past the bytes,
// and every answer that reads writes back as a frame that reads the same.

#include "quorvel/ip/pipes/local_frame.h"
#include "quorvel/ip/pipes/net_messages.h"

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

void check_round_trip(const ip::LocalItem<ip::NetReply>& item) {
  base::Bytes frame;
  if (!ip::write_local_frame<ip::NetReply>(frame, item)) {
    std::abort();
  }
  const std::size_t length = std::size_t{frame[0]} << 8 | frame[1];
  if (frame.size() != length + 3) {
    std::abort();
  }
  if (const auto* reply = std::get_if<ip::NetReply>(&item)) {
    auto again = proto::decode<ip::NetReply>(base::ByteView(frame).subspan(3));
    if (!again || !(*again == *reply)) {
      std::abort();
    }
  }
}

void read_frames(base::ByteView bytes) {
  asio::io_context io;
  sys::LocalStream writer(io), reader(io);
  asio::local::connect_pair(writer, reader);
  asio::write(writer, asio::buffer(bytes.data(), bytes.size()));
  writer.close();
  bool ended = false;
  auto task = [&]() -> asio::awaitable<base::Result<void>> {
    for (;;) {
      auto item = co_await ip::read_local_frame<ip::NetReply>(reader);
      if (!item) {
        ended = true;
        co_return base::ok();
      }
      check_round_trip(*item);
    }
  };
  base::spawn(io.get_executor(), "reader", task(), [](base::Result<void>) {});
  io.run();
  if (!ended) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  read_frames(base::ByteView(data, size));
  return 0;
}
