#include "quorvel/desktop/term/shell_agent.h"

#include "quorvel/mesh/agent_client/agent_connection.h"
#include "quorvel/mesh/agent_client/forward_connection.h"

#include "quorvel/proto/frame.h"

#include "quorvel/base/system_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace quorvel::desktop {

namespace asio = boost::asio;

namespace {

class MeshShellStream final : public ShellStream {
public:
  MeshShellStream(transport::Connection connection, mesh::AgentStream stream)
      : connection_(std::move(connection)), stream_(std::move(stream)) {}

  asio::awaitable<base::Result<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    auto [code, count] = co_await stream_.recv.async_read_some(
        asio::buffer(into.data(), into.size()), asio::as_tuple(asio::use_awaitable));
    if (count > 0) {
      // A failure that came with bytes shows again on the next read.
      co_return count;
    }
    if (!code) {
      code = asio::error::eof;
    }
    if (code == asio::error::operation_aborted) {
      co_return base::error_from_code(code);
    }
    co_return mesh::describe_shell_read_failure(connection_, base::error_from_code(code));
  }

  asio::awaitable<base::Result<void>> send(proto::ShellInput input) override {
    co_return co_await proto::send_typed_message(stream_.send, input);
  }

  void close_done() override { mesh::close_connection_done(connection_); }

  asio::awaitable<void> stop_shell(base::Clock& clock) override {
    // Named before it is awaited: g++ 12 mishandles temporaries there.
    transport::Connection connection = connection_;
    co_await mesh::close_shell_stream(clock, std::move(connection), std::move(stream_));
  }

private:
  transport::Connection connection_;
  mesh::AgentStream stream_;
};

class MeshShellAgent final : public ShellAgent {
public:
  MeshShellAgent(mesh::MeshNode node, mesh::DeviceKey key, crypto::EndpointId machine)
      : node_(std::move(node)), key_(std::move(key)), machine_(machine) {}

  asio::awaitable<base::Result<StartedShellStream>> start(mesh::ShellOptions options) override {
    mesh::AgentTarget target{mesh::SHELL_START_CONNECT_LIMIT, node_, key_, machine_};
    auto started = co_await mesh::start_shell_session(std::move(target), std::move(options));
    if (!started) {
      co_return std::move(started.error());
    }
    co_return StartedShellStream{std::make_unique<MeshShellStream>(std::move(started->connection),
                                                                   std::move(started->stream)),
                                 started->session_id, started->detach_grace};
  }

  asio::awaitable<ShellAttachOutcome> attach(proto::ShellSessionId session_id, std::uint64_t offset,
                                             std::uint16_t cols, std::uint16_t rows) override {
    mesh::AgentTarget target{mesh::SHELL_ATTACH_CONNECT_LIMIT, node_, key_, machine_};
    mesh::AttachOutcome outcome =
        co_await mesh::attach_shell_session(std::move(target), session_id, offset, cols, rows);
    if (auto* attached = std::get_if<mesh::AttachOutcome::Attached>(&outcome.value)) {
      co_return ShellAttachOutcome{ShellAttachOutcome::Attached{
          std::make_unique<MeshShellStream>(std::move(attached->connection),
                                            std::move(attached->stream)),
          attached->resumed_from, attached->lost_bytes}};
    }
    if (auto* refusal = std::get_if<mesh::AttachOutcome::Refusal>(&outcome.value)) {
      co_return ShellAttachOutcome{std::move(*refusal)};
    }
    co_return ShellAttachOutcome{std::get<mesh::AttachOutcome::Failure>(std::move(outcome.value))};
  }

private:
  mesh::MeshNode node_;
  mesh::DeviceKey key_;
  crypto::EndpointId machine_;
};

} // namespace

std::shared_ptr<ShellAgent> mesh_shell_agent(mesh::MeshNode node, mesh::DeviceKey key,
                                             crypto::EndpointId machine) {
  return std::make_shared<MeshShellAgent>(std::move(node), std::move(key), machine);
}

} // namespace quorvel::desktop
