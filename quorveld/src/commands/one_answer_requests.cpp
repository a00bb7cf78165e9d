#include "quorvel/agent/commands/one_answer_requests.h"

#include "quorvel/agent/command_line/command_line.h"
#include "quorvel/agent/commands/exec_request.h"
#include "quorvel/agent/commands/keep_awake.h"
#include "quorvel/agent/commands/log_requests.h"
#include "quorvel/agent/commands/not_in_this_build.h"
#include "quorvel/agent/files/file_answers.h"

#include "quorvel/mesh/halves/internet_route.h"

#include "quorvel/sys/computer_name.h"
#include "quorvel/sys/machine_architecture.h"

#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quorvel::agent {

namespace {

proto::AgentReply not_in_this_build(std::string_view what) {
  return error_reply(proto::AgentErrorCode::Unavailable,
                     fmt::format(fmt::runtime(NOT_IN_THIS_BUILD), what));
}

std::optional<proto::Adapter> internet_adapter() {
  std::optional<mesh::InternetRoute> route = mesh::probe_internet_route();
  if (!route) {
    return std::nullopt;
  }
  proto::AdapterKind kind = proto::AdapterKind::Network;
  if (route->kind == proto::LeavesBy::ProbablyOtherVpn) {
    kind = proto::AdapterKind::OtherVpn;
  } else if (route->kind == proto::LeavesBy::QuorvelExit) {
    kind = proto::AdapterKind::Quorvel;
  }
  return proto::Adapter{.name = route->label, .kind = kind};
}

// Runs `work` on the context's blocking pool, or here without one.
template <class Work>
boost::asio::awaitable<proto::AgentReply> on_blocking_pool(const CommandContext& context,
                                                           Work work) {
  if (context.blocking == nullptr) {
    co_return work();
  }
  co_return co_await base::run_blocking(*context.blocking, std::move(work));
}

// Stat, List and Change through the context's file service.
boost::asio::awaitable<proto::AgentReply> answer_file_request(const CommandContext& context,
                                                              proto::EndpointId peer,
                                                              proto::AgentCommand command) {
  if (!context.files) {
    co_return not_in_this_build("file requests");
  }
  FileService& files = *context.files;
  if (auto* stat = std::get_if<proto::AgentCommand::Stat>(&command.value)) {
    co_return co_await answer_stat(files, std::move(*stat));
  }
  if (auto* list = std::get_if<proto::AgentCommand::List>(&command.value)) {
    co_return co_await answer_list(files, std::move(*list));
  }
  PeerRight write = context.peer_right ? context.peer_right(peer, proto::Permission::Write)
                                       : lasting_right(proto::Permission::Write, *context.clock);
  auto& change = std::get<proto::AgentCommand::Change>(command.value);
  co_return co_await answer_change(files, std::move(change), std::move(write));
}

} // namespace

proto::AgentInfo describe_agent(const CommandContext& context) {
  proto::AgentInfo info;
  info.hostname = sys::computer_name();
  info.os = std::string(AGENT_OS);
  info.arch = sys::machine_architecture();
  info.agent_version = std::string(AGENT_VERSION);
  info.protocol_version = proto::AGENT_PROTOCOL_VERSION;
  if (context.run_as_report) {
    info.run_as = context.run_as_report->current().value;
  }
  info.internet = internet_adapter();
  return info;
}

boost::asio::awaitable<proto::AgentReply> answer_request(const CommandContext& context,
                                                         proto::EndpointId peer,
                                                         proto::AgentCommand command,
                                                         std::optional<std::string> account) {
  if (std::holds_alternative<proto::AgentCommand::Info>(command.value)) {
    if (context.blocking == nullptr) {
      co_return proto::AgentReply{describe_agent(context)};
    }
    const CommandContext* shared = &context;
    auto describe = [shared] {
      return describe_agent(*shared);
    };
    // Named first: g++ 12 destroys a temporary built around a co_await twice.
    proto::AgentInfo info = co_await base::run_blocking(*context.blocking, describe);
    co_return proto::AgentReply{std::move(info)};
  }
  if (auto* exec = std::get_if<proto::AgentCommand::Exec>(&command.value)) {
    co_return co_await run_exec(context, peer, std::move(*exec), std::move(account));
  }
  if (std::holds_alternative<proto::AgentCommand::Stat>(command.value) ||
      std::holds_alternative<proto::AgentCommand::List>(command.value) ||
      std::holds_alternative<proto::AgentCommand::Change>(command.value)) {
    co_return co_await answer_file_request(context, peer, std::move(command));
  }
  if (const auto* awake = std::get_if<proto::AgentCommand::KeepAwake>(&command.value)) {
    if (!context.awake) {
      co_return not_in_this_build("keep-awake");
    }
    std::shared_ptr<Awake> record = context.awake;
    std::optional<bool> on = awake->on;
    auto change = [record, on] {
      return record->change(on);
    };
    if (context.blocking == nullptr) {
      co_return change();
    }
    co_return co_await base::run_blocking(*context.blocking, std::move(change));
  }
  if (std::holds_alternative<proto::AgentCommand::Logs>(command.value) ||
      std::holds_alternative<proto::AgentCommand::ClearLogs>(command.value)) {
    std::vector<sys::LogFile> files;
    if (context.readable_log_files) {
      files = context.readable_log_files();
    }
    if (const auto* logs = std::get_if<proto::AgentCommand::Logs>(&command.value)) {
      std::uint32_t count = logs->limit;
      auto read = [files = std::move(files), count] {
        return read_log_files(files, count);
      };
      co_return co_await on_blocking_pool(context, std::move(read));
    }
    auto clear = [files = std::move(files)] {
      return clear_log_files(files);
    };
    proto::AgentReply cleared = co_await on_blocking_pool(context, std::move(clear));
    if (const auto* done = std::get_if<proto::AgentReply::LogsCleared>(&cleared.value)) {
      base::log::Logger("quorveld")
          .with("peer", peer.short_id())
          .info("logs cleared: {}", fmt::join(done->cleared, ", "));
    }
    co_return cleared;
  }
  co_return error_reply(proto::AgentErrorCode::InvalidRequest, std::string(NEEDS_OWN_STREAM));
}

} // namespace quorvel::agent
