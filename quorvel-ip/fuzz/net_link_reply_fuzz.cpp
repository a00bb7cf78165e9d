// Reads arbitrary bytes as the frames the network helper writes to a program's link, through
// the link's buffered reader; every reply that decodes must encode and decode back to itself.

#include "quorvel/ip/pipes/local_frame.h"
#include "quorvel/ip/pipes/net_messages.h"

#include "quorvel/proto/codec.h"

#include "quorvel/sys/local_pipe.h"

#include "quorvel/base/runtime.h"

#include <boost/asio/buffered_read_stream.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  namespace asio = boost::asio;
  asio::io_context io;
  sys::LocalStream writer(io), pipe(io);
  asio::local::connect_pair(writer, pipe);
  asio::write(writer, asio::buffer(data, size));
  writer.close();
  asio::buffered_read_stream<sys::LocalStream&> reader(pipe, 65536);
  auto task = [&]() -> asio::awaitable<base::Result<void>> {
    for (;;) {
      auto item = co_await ip::read_local_frame<ip::NetReply>(reader);
      if (!item) {
        co_return base::ok();
      }
      if (const auto* reply = std::get_if<ip::NetReply>(&*item)) {
        auto encoded = proto::encode(*reply);
        if (!encoded) {
          std::abort();
        }
        auto again = proto::decode<ip::NetReply>(*encoded);
        if (!again || !(*again == *reply)) {
          std::abort();
        }
      }
    }
  };
  base::spawn(io.get_executor(), "reader", task(), [](base::Result<void>) {});
  io.run();
  return 0;
}
