#pragma once
// The machine's agent as a pane's shell session reaches it: starting a shell, re-attaching to
// it, and the shell's stream. The session task is written against these two classes, so that
// it runs over the mesh in the app and against a scripted agent in tests.

#include "quorvel/mesh/agent_client/shell/remote_shell.h"
#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/proto/agent_messages.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>

namespace quorvel::desktop {

// One started or attached shell's stream and its connection.
class ShellStream {
public:
  virtual ~ShellStream() = default;

  // Reads the next bytes of the agent's framed `ShellOutput` messages into `into` (not empty):
  // their count, at least 1. A read that loses a race still gives the bytes it took; one
  // cancelled before it took any fails with kind Cancelled. Fails with the stream's or the
  // connection's failure once it ended or broke.
  virtual boost::asio::awaitable<base::Result<std::size_t>>
  read_some(std::span<std::uint8_t> into) = 0;
  // Sends one message to the shell.
  virtual boost::asio::awaitable<base::Result<void>> send(proto::ShellInput input) = 0;
  // The shell ended: closes the connection with 0 "done".
  virtual void close_done() = 0;
  // Tells the agent to stop the shell and closes the connection (`close_shell_stream`).
  virtual boost::asio::awaitable<void> stop_shell(base::Clock& clock) = 0;
};

struct StartedShellStream {
  std::unique_ptr<ShellStream> stream;
  proto::ShellSessionId session_id{};
  // How long the agent keeps the shell after its connection breaks.
  std::chrono::seconds detach_grace{0};
};

struct ShellAttachOutcome {
  struct Attached {
    std::unique_ptr<ShellStream> stream;
    // The output position from which the agent sends again.
    std::uint64_t resumed_from = 0;
    // How much output the agent no longer had.
    std::uint64_t lost_bytes = 0;
  };
  std::variant<Attached, mesh::AttachOutcome::Refusal, mesh::AttachOutcome::Failure> value;
};

// A machine's agent, for the shells of one pane.
class ShellAgent {
public:
  virtual ~ShellAgent() = default;

  // Starts a shell (`start_shell_session` within SHELL_START_CONNECT_LIMIT); fails as it does.
  virtual boost::asio::awaitable<base::Result<StartedShellStream>>
  start(mesh::ShellOptions options) = 0;
  // Re-attaches to `session_id` from output position `offset` (`attach_shell_session` within
  // SHELL_ATTACH_CONNECT_LIMIT).
  virtual boost::asio::awaitable<ShellAttachOutcome> attach(proto::ShellSessionId session_id,
                                                            std::uint64_t offset,
                                                            std::uint16_t cols,
                                                            std::uint16_t rows) = 0;
};

// `machine`'s agent reached through `node`, each connection proving `key`'s post-quantum key.
std::shared_ptr<ShellAgent> mesh_shell_agent(mesh::MeshNode node, mesh::DeviceKey key,
                                             crypto::EndpointId machine);

} // namespace quorvel::desktop
