#include "quorvel/mesh/agent_client/files/file_requests.h"

#include "quorvel/mesh/agent_client/agent_request.h"
#include "quorvel/mesh/agent_client/forward_connection.h"
#include "quorvel/mesh/agent_client/packed_stream.h"

#include "quorvel/proto/exchange.h"
#include "quorvel/proto/frame.h"

#include "quorvel/crypto/blake3.h"

#include <utility>
#include <variant>

namespace quorvel::mesh {

namespace asio = boost::asio;

namespace {

// The answer rule of the one-question operations.
template <class Expected> base::Result<Expected> expect_answer(proto::AgentReply reply) {
  if (auto* wanted = std::get_if<Expected>(&reply.value)) {
    return std::move(*wanted);
  }
  if (const auto* refusal = std::get_if<proto::AgentReply::Error>(&reply.value)) {
    return refusal->to_error();
  }
  return unexpected_agent_response(reply);
}

template <class Expected>
asio::awaitable<base::Result<Expected>> ask_expecting(AgentTarget target,
                                                      proto::AgentCommand command) {
  auto reply = co_await ask_agent_once(std::move(target), std::move(command));
  if (!reply) {
    co_return std::move(reply.error());
  }
  co_return expect_answer<Expected>(std::move(*reply));
}

} // namespace

proto::AgentCommand file_command(proto::AdminFileRequest request,
                                 const std::optional<std::string>& password) {
  using C = proto::AgentCommand;
  if (password) {
    return C{C::Admin{*password, std::move(request)}};
  }
  return std::visit([](auto&& plain) { return C{std::move(plain)}; }, std::move(request.value));
}

asio::awaitable<base::Result<proto::FileStat>>
stat_agent_path(AgentTarget target, std::string path, std::optional<std::string> password) {
  auto command = file_command({proto::StatRequest{std::move(path)}}, password);
  co_return co_await ask_expecting<proto::AgentReply::Stat>(std::move(target), std::move(command));
}

asio::awaitable<base::Result<proto::DirListing>>
list_agent_directory(AgentTarget target, std::string path, std::optional<std::string> password) {
  auto command = file_command({proto::ListRequest{std::move(path)}}, password);
  co_return co_await ask_expecting<proto::AgentReply::List>(std::move(target), std::move(command));
}

asio::awaitable<base::Result<std::string>> change_agent_files(AgentTarget target,
                                                              proto::AdminFileRequest request,
                                                              std::optional<std::string> password) {
  auto command = file_command(std::move(request), password);
  auto changed =
      co_await ask_expecting<proto::AgentReply::Changed>(std::move(target), std::move(command));
  if (!changed) {
    co_return std::move(changed.error());
  }
  co_return std::move(changed->path);
}

asio::awaitable<base::Result<proto::AwakeState>> set_machine_keep_awake(AgentTarget target,
                                                                        std::optional<bool> on) {
  proto::AgentCommand command{proto::AgentCommand::KeepAwake{on}};
  co_return co_await ask_expecting<proto::AgentReply::KeepAwake>(std::move(target),
                                                                 std::move(command));
}

asio::awaitable<base::Result<std::optional<base::Bytes>>>
read_agent_file(AgentTarget target, std::string path, std::optional<std::string> password,
                std::uint64_t max_size) {
  auto opened = co_await open_agent_exchange(std::move(target), proto::OPENING_STREAM_TEXT);
  if (!opened) {
    co_return std::move(opened.error());
  }
  // Named before it is awaited: g++ 12 mishandles temporaries there.
  proto::AgentCommand request =
      file_command({proto::DownloadRequest{std::move(path), 0}}, password);
  const auto hint = old_agent_hint(request);
  if (auto sent = co_await send_final_request(opened->stream, std::move(request)); !sent) {
    co_return std::move(sent.error());
  }
  auto reply = co_await proto::receive_typed_message<proto::AgentReply>(opened->stream.recv);
  if (!reply) {
    if (auto too_old = unanswered_request_error(opened->connection, hint)) {
      co_return std::move(*too_old);
    }
    co_return std::move(reply.error()).context("{}", READING_RESPONSE_TEXT);
  }
  auto ready = expect_answer<proto::AgentReply::DownloadReady>(std::move(*reply));
  if (!ready) {
    co_return std::move(ready.error());
  }
  if (ready->size > max_size) {
    close_connection_done(std::move(opened->connection));
    co_return std::nullopt;
  }
  base::Bytes data(ready->size);
  if (auto read = co_await read_packed_block(opened->stream.recv, data); !read) {
    co_return std::move(read.error()).context("{}", READING_THE_FILE_TEXT);
  }
  auto trailer = co_await proto::receive_typed_message<proto::Digest32>(opened->stream.recv);
  if (!trailer) {
    co_return std::move(trailer.error()).context("{}", READING_THE_FILE_TEXT);
  }
  auto hasher = crypto::Blake3::hasher();
  hasher.update(data);
  if (hasher.finalize() != *trailer) {
    co_return base::Error(std::string(FILE_CHANGED_TEXT), base::ErrorKind::InvalidData);
  }
  close_connection_done(std::move(opened->connection));
  co_return std::optional<base::Bytes>(std::move(data));
}

} // namespace quorvel::mesh
