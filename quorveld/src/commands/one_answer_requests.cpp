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
  return mesh::adapter_of_route(*route);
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

using proto::AgentCommand;

boost::asio::awaitable<proto::AgentReply> answer_info(const CommandContext& context) {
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

// Stat, List and Change go through the context's file service.
boost::asio::awaitable<proto::AgentReply> answer_stat_request(const CommandContext& context,
                                                              AgentCommand::Stat stat) {
  if (!context.files) {
    co_return not_in_this_build("file requests");
  }
  co_return co_await answer_stat(*context.files, std::move(stat));
}

boost::asio::awaitable<proto::AgentReply> answer_list_request(const CommandContext& context,
                                                              AgentCommand::List list) {
  if (!context.files) {
    co_return not_in_this_build("file requests");
  }
  co_return co_await answer_list(*context.files, std::move(list));
}

boost::asio::awaitable<proto::AgentReply> answer_change_request(const CommandContext& context,
                                                                proto::EndpointId peer,
                                                                AgentCommand::Change change) {
  if (!context.files) {
    co_return not_in_this_build("file requests");
  }
  PeerRight write = context.peer_right
                        ? context.peer_right(peer, proto::Permission::Write)
                        : lasting_right(peer, proto::Permission::Write, *context.clock);
  co_return co_await answer_change(*context.files, std::move(change), std::move(write));
}

boost::asio::awaitable<proto::AgentReply> answer_keep_awake(const CommandContext& context,
                                                            AgentCommand::KeepAwake awake) {
  if (!context.awake) {
    co_return not_in_this_build("keep-awake");
  }
  std::shared_ptr<Awake> record = context.awake;
  std::optional<bool> on = awake.on;
  auto change = [record, on] {
    return record->change(on);
  };
  if (context.blocking == nullptr) {
    co_return change();
  }
  co_return co_await base::run_blocking(*context.blocking, std::move(change));
}

std::vector<sys::LogFile> readable_log_files(const CommandContext& context) {
  if (!context.readable_log_files) {
    return {};
  }
  return context.readable_log_files();
}

boost::asio::awaitable<proto::AgentReply> answer_logs(const CommandContext& context,
                                                      AgentCommand::Logs logs) {
  std::uint32_t count = logs.limit;
  auto read = [files = readable_log_files(context), count] {
    return read_log_files(files, count);
  };
  co_return co_await on_blocking_pool(context, std::move(read));
}

boost::asio::awaitable<proto::AgentReply> answer_clear_logs(const CommandContext& context,
                                                            proto::EndpointId peer) {
  auto clear = [files = readable_log_files(context)] {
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
                                                         OneAnswerRequest request,
                                                         std::optional<std::string> account) {
  // Made outside the co_await, whose temporaries g++ 12 destroys twice.
  boost::asio::awaitable<proto::AgentReply> answering = std::visit(
      base::Overloaded{
          [&](AgentCommand::Info&) { return answer_info(context); },
          [&](AgentCommand::Exec& exec) {
            return run_exec(context, peer, std::move(exec), std::move(account));
          },
          [&](AgentCommand::Stat& stat) { return answer_stat_request(context, std::move(stat)); },
          [&](AgentCommand::List& list) { return answer_list_request(context, std::move(list)); },
          [&](AgentCommand::KeepAwake& awake) {
            return answer_keep_awake(context, std::move(awake));
          },
          [&](AgentCommand::Change& change) {
            return answer_change_request(context, peer, std::move(change));
          },
          [&](AgentCommand::Logs& logs) { return answer_logs(context, std::move(logs)); },
          [&](AgentCommand::ClearLogs&) { return answer_clear_logs(context, peer); },
      },
      request);
  co_return co_await std::move(answering);
}

} // namespace quorvel::agent
