#include "quorvel/agent/dispatch/command_services.h"

#include "quorvel/agent/commands/command_plan.h"
#include "quorvel/agent/commands/one_answer_requests.h"
#include "quorvel/agent/commands/run_request.h"
#include "quorvel/agent/commands/shell_session.h"
#include "quorvel/agent/dispatch/offered_logs.h"
#include "quorvel/agent/files/download.h"
#include "quorvel/agent/files/peer_right.h"
#include "quorvel/agent/files/upload.h"
#include "quorvel/agent/screen/screen_request.h"
#include "quorvel/agent/trust/run_as_accounts.h"

#include <boost/asio/this_coro.hpp>

#include <memory>
#include <type_traits>
#include <utility>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> until_revoked(std::weak_ptr<const Trust> trust, proto::EndpointId peer,
                                    proto::Permission permission) {
  (void)co_await wait_until_permission_revoked(std::move(trust), peer, permission);
}

CommandContext context_for(const CommandContext& pass, const Agent& agent) {
  CommandContext context = pass;
  context.clock = agent.clock;
  context.state_dir = agent.state_dir;
  context.sessions = agent.sessions;
  context.audit = agent.audit;
  std::weak_ptr<const Trust> trust = agent.trust;
  context.wait_until_permission_revoked = [trust](proto::EndpointId peer,
                                                  proto::Permission permission) {
    return until_revoked(trust, peer, permission);
  };
  context.peer_right = [trust](proto::EndpointId peer, proto::Permission permission) {
    return peer_right(trust, peer, permission);
  };
  if (!context.readable_log_files) {
    context.readable_log_files = [agent] {
      return list_readable_log_files(agent);
    };
  }
  if (!context.accounts_for_commands) {
    // Computed from one snapshot of the run-as inputs on every plan, never stored.
    context.accounts_for_commands = [trust]() -> AccountsTable {
      std::shared_ptr<const Trust> held = trust.lock();
      if (!held) {
        return proto::RunAsResolution{};
      }
      return held->run_as().read(
          [](const RunAsInputs& inputs) { return accounts_for_inputs(inputs); });
    };
  }
  return context;
}

asio::awaitable<proto::AgentReply> answer_with(std::shared_ptr<const CommandContext> pass,
                                               Agent agent, proto::EndpointId peer,
                                               OneAnswerRequest request,
                                               std::optional<std::string> account) {
  const CommandContext context = context_for(*pass, agent);
  co_return co_await answer_request(context, peer, std::move(request), std::move(account));
}

asio::awaitable<base::Result<std::shared_ptr<Session>>>
open_shell_with(std::shared_ptr<const CommandContext> pass, Agent agent, proto::EndpointId peer,
                proto::AgentCommand::Shell request, std::optional<std::string> account) {
  const CommandContext context = context_for(*pass, agent);
  std::optional<std::string> program;
  if (request.argv && !request.argv->empty()) {
    program = request.argv->front();
  }
  base::Result<CommandPlan> plan = plan_command(context, program, account);
  if (!plan) {
    co_return std::move(plan.error());
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  co_return open_shell_session(executor, *agent.sessions, request, peer, *plan);
}

asio::awaitable<void> run_with(std::shared_ptr<const CommandContext> pass, Agent agent,
                               proto::EndpointId peer, proto::AgentCommand::Run request,
                               std::optional<std::string> account, AgentStream& stream,
                               transport::WeakConnection connection) {
  const CommandContext context = context_for(*pass, agent);
  co_await handle_run_request(context, peer, std::move(account), std::move(request), stream,
                              std::move(connection));
}

asio::awaitable<void> serve_screen_with(std::shared_ptr<const CommandContext> pass,
                                        std::shared_ptr<Screens> screens, Agent agent,
                                        proto::EndpointId peer, proto::AgentCommand::Screen request,
                                        AgentStream& stream) {
  const CommandContext context = context_for(*pass, agent);
  co_await serve_screen_request(context, *screens, peer, request, stream);
}

asio::awaitable<proto::Outcome> serve_transfer(FileService& files, proto::DownloadRequest request,
                                               AgentStream& stream, PeerRight right) {
  return serve_download_request(files, std::move(request), stream, std::move(right));
}

asio::awaitable<proto::Outcome> serve_transfer(FileService& files, proto::UploadRequest request,
                                               AgentStream& stream, PeerRight right) {
  return serve_upload_request(files, std::move(request), stream, std::move(right));
}

// A download needs the read permission, an upload the write one, for as long as it runs.
template <class Request>
asio::awaitable<proto::Outcome> transfer_with(std::shared_ptr<FileService> files, Agent agent,
                                              proto::EndpointId peer, Request request,
                                              AgentStream& stream) {
  const proto::Permission needed = std::is_same_v<Request, proto::DownloadRequest>
                                       ? proto::Permission::Read
                                       : proto::Permission::Write;
  PeerRight right = peer_right(agent.trust, peer, needed);
  co_return co_await serve_transfer(*files, std::move(request), stream, std::move(right));
}

} // namespace

AgentServices command_services(CommandContext pass) {
  auto shared = std::make_shared<const CommandContext>(std::move(pass));
  AgentServices services;
  services.answer_request = [shared](const Agent& agent, crypto::EndpointId peer,
                                     OneAnswerRequest request, std::optional<std::string> account) {
    return answer_with(shared, agent, peer, std::move(request), std::move(account));
  };
  services.open_shell_session = [shared](const Agent& agent, crypto::EndpointId peer,
                                         proto::AgentCommand::Shell request,
                                         std::optional<std::string> account) {
    return open_shell_with(shared, agent, peer, std::move(request), std::move(account));
  };
  services.serve_run = [shared](const Agent& agent, crypto::EndpointId peer,
                                proto::AgentCommand::Run request,
                                std::optional<std::string> account, AgentStream& stream,
                                transport::WeakConnection connection) {
    return run_with(shared, agent, peer, std::move(request), std::move(account), stream,
                    std::move(connection));
  };
  // One set of screen permits for every connection of this agent.
  auto screens = std::make_shared<Screens>(shared->own_program);
  services.serve_screen = [shared, screens](const Agent& agent, crypto::EndpointId peer,
                                            proto::AgentCommand::Screen request,
                                            AgentStream& stream) {
    return serve_screen_with(shared, screens, agent, peer, request, stream);
  };
  if (std::shared_ptr<FileService> files = shared->files) {
    services.serve_download = [files](const Agent& agent, crypto::EndpointId peer,
                                      proto::DownloadRequest request, AgentStream& stream) {
      return transfer_with(files, agent, peer, std::move(request), stream);
    };
    services.serve_upload = [files](const Agent& agent, crypto::EndpointId peer,
                                    proto::UploadRequest request, AgentStream& stream) {
      return transfer_with(files, agent, peer, std::move(request), stream);
    };
  }
  return services;
}

} // namespace quorvel::agent
