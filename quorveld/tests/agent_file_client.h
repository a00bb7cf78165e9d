#pragma once
// The device's side of a file upload over an agent stream, as the app sends one: the request,
// the agent's `UploadReady`, the bytes from the agent's offset, the BLAKE3 trailer and the
// agent's last answer.

#include "quorvel/mesh/agent_client/agent_connection.h"

#include "quorvel/proto/agent_messages.h"
#include "quorvel/proto/frame.h"

#include "quorvel/crypto/blake3.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace quorvel::agent::testing {

// Sends the raw bytes of `data` as one message.
inline boost::asio::awaitable<base::Result<void>> send_raw(mesh::AgentStream& stream,
                                                           std::string_view data) {
  const base::ByteView bytes = base::as_bytes(data);
  if (auto written = co_await proto::detail::write_all(stream.send, bytes); !written) {
    co_return written.error();
  }
  co_return co_await stream.send.end_message();
}

// Uploads `content` to `path` on `stream` and gives the agent's answer after the trailer (or
// the first answer when it is not `UploadReady`).
inline boost::asio::awaitable<base::Result<proto::AgentReply>>
upload_content(mesh::AgentStream& stream, std::string path, std::string content) {
  const proto::AgentRequest request{
      proto::AGENT_PROTOCOL_VERSION,
      proto::AgentCommand{proto::UploadRequest{.path = std::move(path), .size = content.size()}}};
  if (auto sent = co_await proto::send_typed_message(stream.send, request); !sent) {
    co_return sent.error();
  }
  auto ready = co_await proto::receive_typed_message<proto::AgentReply>(stream.recv);
  if (!ready) {
    co_return ready.error();
  }
  const auto* go = std::get_if<proto::AgentReply::UploadReady>(&ready->value);
  if (go == nullptr) {
    co_return std::move(*ready);
  }
  if (auto sent = co_await send_raw(stream, std::string_view(content).substr(go->offset)); !sent) {
    co_return sent.error();
  }
  const proto::Digest32 trailer = crypto::blake3(base::as_bytes(content));
  if (auto sent = co_await proto::send_typed_message(stream.send, trailer); !sent) {
    co_return sent.error();
  }
  co_return co_await proto::receive_typed_message<proto::AgentReply>(stream.recv);
}

} // namespace quorvel::agent::testing
