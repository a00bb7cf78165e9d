#pragma once
// Reading and writing the network helper's pipe: each outbox item is one frame, a packet as
// a Packet frame of its bytes and a reply as a Message frame.

#include "quorvel/ip/pipes/local_frame.h"
#include "quorvel/ip/pipes/net_messages.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <utility>

namespace quorvel::ip {

// Appends one frame to `out`. Fails, appending nothing, with "a message that is too long" for
// a body over 16384 bytes, or the encoder's error.
inline base::Result<void> write_net_frame(const NetOutboxItem& item, base::Bytes& out) {
  return write_local_frame<NetReply>(out, item);
}

// Reads one frame: a packet, or a request that `check_net_request` accepts. Fails with kind
// InvalidData "a message that is too long", "a message of an unknown kind" or "a message that
// is not known", kind UnexpectedEof when the caller hangs up, or the pipe's own error.
template <class Stream>
boost::asio::awaitable<base::Result<NetInboundItem>> read_net_frame(Stream& stream) {
  auto item = co_await read_local_frame<NetRequest>(stream);
  if (item) {
    if (const auto* request = std::get_if<NetRequest>(&*item)) {
      if (auto checked = check_net_request(*request); !checked) {
        co_return std::move(checked.error());
      }
    }
  }
  co_return item;
}

} // namespace quorvel::ip
