#include "quorvel/agent/dispatch/request_stream.h"

#include "quorvel/agent/dispatch/one_answer_streams.h"
#include "quorvel/agent/dispatch/request_description.h"
#include "quorvel/agent/dispatch/terminal_streams.h"
#include "quorvel/agent/dispatch/transfer_streams.h"

#include "quorvel/proto/audit_record.h"
#include "quorvel/proto/codec.h"
#include "quorvel/proto/frame.h"

#include "quorvel/base/log.h"
#include "quorvel/base/overloaded.h"
#include "quorvel/base/system_error.h"
#include "quorvel/base/task_label.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using proto::AgentCommand;
using proto::Permission;

asio::awaitable<base::Result<void>> read_exactly(AgentStream& stream, std::uint8_t* data,
                                                 std::size_t size) {
  auto [code, count] = co_await asio::async_read(stream.recv, asio::buffer(data, size),
                                                 asio::as_tuple(asio::use_awaitable));
  if (code) {
    co_return base::error_from_code(code).context("reading the request");
  }
  co_return base::Result<void>{};
}

// Grows by doubling as the bytes arrive, so a peer that announces much and sends little makes
// the reader hold little.
asio::awaitable<base::Result<base::Bytes>> read_body(AgentStream& stream, std::size_t length) {
  base::Bytes body(std::min(length, proto::INITIAL_BODY_BUFFER));
  std::size_t filled = 0;
  while (filled < length) {
    if (filled == body.size()) {
      body.resize(std::min(length, 2 * body.size()));
    }
    if (auto got = co_await read_exactly(stream, body.data() + filled, body.size() - filled);
        !got) {
      co_return std::move(got.error());
    }
    filled = body.size();
  }
  co_return body;
}

std::optional<Permission> admin_permission(const proto::AdminFileRequest& request) {
  using Admin = proto::AdminFileRequest;
  return std::visit(base::Overloaded{
                        [](const base::OneOf<Admin::Upload, Admin::Change> auto&) {
                          return std::optional(Permission::Write);
                        },
                        [](const base::OneOf<Admin::Stat, Admin::List, Admin::Download> auto&) {
                          return std::optional(Permission::Read);
                        },
                    },
                    request.value);
}

asio::awaitable<base::Result<void>> answer_not_in_build(AgentStream& stream,
                                                        std::string_view part) {
  const proto::ErrorBody refusal{proto::AgentErrorCode::Unavailable,
                                 fmt::format(fmt::runtime(NOT_IN_THIS_BUILD), part)};
  auto sent = co_await answer_error_and_finish(stream, refusal);
  if (!sent) {
    co_return std::move(sent.error());
  }
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> refuse_for_permission(const Agent& agent, AgentStream& stream,
                                                          const crypto::EndpointId& peer,
                                                          const AgentCommand& command,
                                                          Permission missing) {
  const std::string request =
      clamp_audit_text(describe_request(command), DENIED_REQUEST_TEXT_LIMIT);
  base::log::Logger("quorveld")
      .with("peer", peer.to_string())
      .with("request", request)
      .with("needed", proto::to_string(missing))
      .info("{}", REQUEST_DENIED);
  append_audit_record(*agent.audit, peer,
                      proto::AuditEvent{proto::AuditEvent::Denied{missing, request}});
  const proto::ErrorBody refusal{
      proto::AgentErrorCode::Forbidden,
      fmt::format(fmt::runtime(PERMISSION_MISSING), proto::to_string(missing))};
  auto sent = co_await answer_error_and_finish(stream, refusal);
  if (!sent) {
    co_return std::move(sent.error());
  }
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> serve_run(Agent agent, AgentStream& stream,
                                              crypto::EndpointId peer, AgentCommand::Run run,
                                              std::optional<std::string> account,
                                              transport::WeakConnection connection) {
  if (!agent.services->serve_run) {
    co_return co_await answer_not_in_build(stream, "running commands");
  }
  co_await agent.services->serve_run(agent, peer, std::move(run), std::move(account), stream,
                                     std::move(connection));
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> serve_screen(Agent agent, AgentStream& stream,
                                                 crypto::EndpointId peer,
                                                 AgentCommand::Screen screen) {
  if (!agent.services->serve_screen) {
    co_return co_await answer_not_in_build(stream, "screen sharing");
  }
  co_await agent.services->serve_screen(agent, peer, std::move(screen), stream);
  co_return base::Result<void>{};
}

// `admit_request` unwraps the one wrapper it lets through, so a wrapper left here wraps a
// wrapper: refused as every other command as an account that is not a command.
asio::awaitable<base::Result<void>> refuse_nested_account(AgentStream& stream) {
  const proto::ErrorBody refusal{proto::AgentErrorCode::InvalidRequest,
                                 std::string(ONLY_COMMANDS_AS_ACCOUNT)};
  auto sent = co_await answer_error_and_finish(stream, refusal);
  if (!sent) {
    co_return std::move(sent.error());
  }
  co_return base::Result<void>{};
}

// The one place a request is routed by its kind.
asio::awaitable<base::Result<void>> dispatch(Agent agent, AgentStream& stream,
                                             crypto::EndpointId peer, AdmittedRequest admitted,
                                             const transport::WeakConnection& connection) {
  std::optional<std::string>& account = admitted.account;
  // Made outside the co_await, whose temporaries g++ 12 destroys twice.
  asio::awaitable<base::Result<void>> serving = std::visit(
      base::Overloaded{
          [&](AgentCommand::Shell& shell) {
            return serve_shell(std::move(agent), stream, peer, std::move(shell),
                               std::move(account));
          },
          [&](AgentCommand::ShellAttach& attach) {
            return serve_shell_attach(std::move(agent), stream, peer, attach);
          },
          [&](AgentCommand::Download& download) {
            return serve_download(std::move(agent), stream, peer, std::move(download));
          },
          [&](AgentCommand::Upload& upload) {
            return serve_upload(std::move(agent), stream, peer, std::move(upload));
          },
          [&](AgentCommand::Admin& admin) {
            return serve_admin(std::move(agent), stream, peer, std::move(admin));
          },
          [&](AgentCommand::Run& run) {
            return serve_run(std::move(agent), stream, peer, std::move(run), std::move(account),
                             connection);
          },
          [&](AgentCommand::Screen& screen) {
            return serve_screen(std::move(agent), stream, peer, std::move(screen));
          },
          [&](AgentCommand::AsAccount&) { return refuse_nested_account(stream); },
          [&](OneAnswerCommand auto& command) {
            return serve_one_answer(std::move(agent), stream, peer,
                                    OneAnswerRequest{std::move(command)}, std::move(account));
          },
      },
      admitted.command.value);
  co_return co_await std::move(serving);
}

} // namespace

std::optional<Permission> permission_needed_for_request(const AgentCommand& command) {
  return std::visit(
      [](const auto& inner) -> std::optional<Permission> {
        using T = std::decay_t<decltype(inner)>;
        if constexpr (std::is_same_v<T, AgentCommand::Info>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, AgentCommand::Exec> ||
                             std::is_same_v<T, AgentCommand::Run>) {
          return Permission::Exec;
        } else if constexpr (std::is_same_v<T, AgentCommand::Shell> ||
                             std::is_same_v<T, AgentCommand::ShellAttach>) {
          return Permission::Shell;
        } else if constexpr (std::is_same_v<T, AgentCommand::Stat> ||
                             std::is_same_v<T, AgentCommand::List> ||
                             std::is_same_v<T, AgentCommand::Download> ||
                             std::is_same_v<T, AgentCommand::Logs>) {
          return Permission::Read;
        } else if constexpr (std::is_same_v<T, AgentCommand::Upload> ||
                             std::is_same_v<T, AgentCommand::Change> ||
                             std::is_same_v<T, AgentCommand::ClearLogs>) {
          return Permission::Write;
        } else if constexpr (std::is_same_v<T, AgentCommand::Admin>) {
          return admin_permission(inner.request);
        } else if constexpr (std::is_same_v<T, AgentCommand::KeepAwake>) {
          return inner.on ? std::optional(Permission::Exec) : std::nullopt;
        } else if constexpr (std::is_same_v<T, AgentCommand::Screen>) {
          return Permission::Screen;
        } else {
          static_assert(std::is_same_v<T, AgentCommand::AsAccount>);
          return permission_needed_for_request(*inner.command);
        }
      },
      command.value);
}

std::array<std::optional<Permission>, 2> needed_permissions(const AgentCommand& command) {
  const bool admin = std::holds_alternative<AgentCommand::Admin>(command.value);
  return {permission_needed_for_request(command),
          admin ? std::optional(Permission::Shell) : std::nullopt};
}

std::optional<Permission>
check_needed_permissions(const std::array<std::optional<Permission>, 2>& needed, const Trust& trust,
                         const crypto::EndpointId& peer) {
  for (const std::optional<Permission>& permission : needed) {
    if (permission && !trust.peer_permissions(peer).contains(*permission)) {
      return permission;
    }
  }
  return std::nullopt;
}

std::string_view command_label(const AgentCommand& command) {
  using Label = std::string_view;
  return std::visit(base::Overloaded{
                        [](const AgentCommand::Info&) { return Label("info"); },
                        [](const AgentCommand::Exec&) { return Label("exec"); },
                        [](const AgentCommand::Shell&) { return Label("shell"); },
                        [](const AgentCommand::ShellAttach&) { return Label("shell resume"); },
                        [](const AgentCommand::Stat&) { return Label("stat"); },
                        [](const AgentCommand::List&) { return Label("list"); },
                        [](const AgentCommand::Download&) { return Label("download"); },
                        [](const AgentCommand::Upload&) { return Label("upload"); },
                        [](const AgentCommand::Admin&) { return Label("administrator"); },
                        [](const AgentCommand::KeepAwake&) { return Label("keep awake"); },
                        [](const AgentCommand::Run&) { return Label("run"); },
                        [](const AgentCommand::Screen&) { return Label("screen"); },
                        [](const AgentCommand::Change&) { return Label("change"); },
                        [](const AgentCommand::Logs&) { return Label("logs"); },
                        [](const AgentCommand::ClearLogs&) { return Label("clear logs"); },
                        [](const AgentCommand::AsAccount& as_account) {
                          return command_label(*as_account.command);
                        },
                    },
                    command.value);
}

std::variant<AdmittedRequest, proto::ErrorBody> admit_request(proto::AgentRequest request) {
  if (request.version != proto::AGENT_PROTOCOL_VERSION) {
    return proto::ErrorBody{proto::AgentErrorCode::UnsupportedVersion,
                            fmt::format(fmt::runtime(PROTOCOL_MISMATCH),
                                        proto::AGENT_PROTOCOL_VERSION, request.version)};
  }
  auto* as_account = std::get_if<AgentCommand::AsAccount>(&request.request.value);
  if (!as_account) {
    return AdmittedRequest{std::move(request.request), std::nullopt};
  }
  const AgentCommand& inner = *as_account->command;
  const bool may_run_as_account = std::holds_alternative<AgentCommand::Exec>(inner.value) ||
                                  std::holds_alternative<AgentCommand::Shell>(inner.value) ||
                                  std::holds_alternative<AgentCommand::Run>(inner.value);
  if (!may_run_as_account) {
    return proto::ErrorBody{proto::AgentErrorCode::InvalidRequest,
                            std::string(ONLY_COMMANDS_AS_ACCOUNT)};
  }
  return AdmittedRequest{inner, std::move(as_account->account)};
}

base::Result<proto::AgentRequest> decode_agent_request(base::ByteView body) {
  auto request = proto::decode<proto::AgentRequest>(body);
  if (!request) {
    return proto::FrameError(proto::FrameError::Codec{std::move(request.error())}).to_error();
  }
  return std::move(*request);
}

asio::awaitable<base::Result<proto::AgentRequest>>
read_agent_request(AgentStream& stream, base::Permits& large_requests) {
  std::array<std::uint8_t, proto::FRAME_HEADER_LEN> header{};
  if (auto got = co_await read_exactly(stream, header.data(), header.size()); !got) {
    co_return std::move(got.error());
  }
  const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                             (std::size_t{header[2]} << 8) | std::size_t{header[3]};
  if (length > MAX_REQUEST_BYTES) {
    co_return base::Error(fmt::format(fmt::runtime(REQUEST_TOO_LARGE), length, MAX_REQUEST_BYTES),
                          base::ErrorKind::InvalidData);
  }
  base::Permit permit;
  if (length > LARGE_REQUEST_BYTES) {
    base::Result<base::Permit> taken = co_await large_requests.take();
    if (!taken) {
      co_return std::move(taken.error());
    }
    permit = std::move(*taken);
  }
  base::Result<base::Bytes> body = co_await read_body(stream, length);
  permit.give_back();
  if (!body) {
    co_return std::move(body.error());
  }
  co_return decode_agent_request(*body);
}

asio::awaitable<base::Result<void>> serve_request_stream(Agent agent, crypto::EndpointId peer,
                                                         AgentStream stream,
                                                         transport::WeakConnection connection) {
  auto read = read_agent_request(stream, *agent.large_requests);
  auto deadline = agent.clock->wait_for(REQUEST_DEADLINE);
  auto first = co_await (std::move(read) || std::move(deadline));
  if (first.index() == 1) {
    co_return base::Error(std::string(TIMED_OUT_WAITING_FOR_REQUEST), base::ErrorKind::TimedOut);
  }
  base::Result<proto::AgentRequest> request = std::move(std::get<0>(first));
  if (!request) {
    co_return std::move(request.error());
  }
  auto admitted = admit_request(std::move(*request));
  if (auto* refusal = std::get_if<proto::ErrorBody>(&admitted)) {
    auto sent = co_await answer_error_and_finish(stream, *refusal);
    if (!sent) {
      co_return std::move(sent.error());
    }
    co_return base::Result<void>{};
  }
  AdmittedRequest& served = std::get<AdmittedRequest>(admitted);
  base::replace_task_label(std::string(command_label(served.command)));
  if (auto missing =
          check_needed_permissions(needed_permissions(served.command), *agent.trust, peer)) {
    co_return co_await refuse_for_permission(agent, stream, peer, served.command, *missing);
  }
  co_return co_await dispatch(std::move(agent), stream, peer, std::move(served), connection);
}

asio::awaitable<base::Result<void>> send_answer_and_finish(AgentStream& stream,
                                                           const proto::AgentReply& reply) {
  if (auto sent = co_await proto::send_typed_message(stream.send, reply); !sent) {
    co_return std::move(sent.error());
  }
  co_return co_await finish_answer_stream(stream);
}

asio::awaitable<base::Result<void>> finish_answer_stream(AgentStream& stream) {
  // The transport keeps a finished stream until the peer has every byte; the connection
  // outlives the stream task, so nothing here waits for the acknowledgement.
  co_return co_await stream.send.finish();
}

asio::awaitable<base::Result<std::string>> answer_error_and_finish(AgentStream& stream,
                                                                   const proto::ErrorBody& body) {
  const proto::AgentReply reply{body};
  if (auto sent = co_await send_answer_and_finish(stream, reply); !sent) {
    co_return std::move(sent.error());
  }
  co_return body.message;
}

} // namespace quorvel::agent
