#include "quorvel/agent/dispatch/one_answer_streams.h"

#include "quorvel/agent/audit/audit_outcome.h"
#include "quorvel/agent/dispatch/request_description.h"
#include "quorvel/agent/dispatch/request_stream.h"

#include "quorvel/base/overloaded.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using proto::AgentCommand;
using proto::AuditEvent;

proto::AuditEvent exec_event(std::vector<std::string> argv,
                             std::optional<std::string> cwd = std::nullopt) {
  return AuditEvent{AuditEvent::Exec{std::move(argv), std::move(cwd), {}}};
}

void set_outcome(proto::AuditEvent& event, proto::Outcome outcome) {
  std::visit(
      [&](auto& fields) {
        if constexpr (requires { fields.outcome; }) {
          fields.outcome = std::move(outcome);
        }
      },
      event.value);
}

// The answer of the command services, or that this build has none.
asio::awaitable<proto::AgentReply> obtain_answer(Agent agent, crypto::EndpointId peer,
                                                 OneAnswerRequest request,
                                                 std::optional<std::string> account) {
  const auto& answer_request = agent.services->answer_request;
  if (!answer_request) {
    co_return proto::AgentReply{
        proto::ErrorBody{proto::AgentErrorCode::Unavailable,
                         fmt::format(fmt::runtime(NOT_IN_THIS_BUILD), "answering this request")}};
  }
  co_return co_await answer_request(agent, peer, std::move(request), std::move(account));
}

} // namespace

proto::AuditEvent one_answer_audit_event(const OneAnswerRequest& request) {
  return std::visit(
      base::Overloaded{
          [](const AgentCommand::Info&) { return exec_event({"quorvel", "info"}); },
          [](const AgentCommand::Exec& exec) { return exec_event(exec.argv, exec.cwd); },
          [](const AgentCommand::Stat& stat) {
            return AuditEvent{AuditEvent::Stat{stat.path, {}}};
          },
          [](const AgentCommand::List& list) {
            return AuditEvent{AuditEvent::List{list.path, {}}};
          },
          [](const AgentCommand::KeepAwake& awake) {
            return exec_event(keep_awake_audit_argv(awake.on));
          },
          [](const AgentCommand::Change& change) { return exec_event(change_audit_argv(change)); },
          [](const AgentCommand::Logs&) { return exec_event({"quorvel", "logs"}); },
          [](const AgentCommand::ClearLogs&) { return exec_event({"quorvel", "logs", "--clear"}); },
      },
      request);
}

asio::awaitable<base::Result<void>> serve_one_answer(Agent agent, AgentStream& stream,
                                                     crypto::EndpointId peer,
                                                     OneAnswerRequest request,
                                                     std::optional<std::string> account) {
  proto::AuditEvent event = one_answer_audit_event(request);
  const proto::AgentReply answer =
      co_await obtain_answer(agent, peer, std::move(request), std::move(account));
  set_outcome(event, audit_outcome_of_answer(answer));
  append_audit_record(*agent.audit, peer, std::move(event));
  co_return co_await send_answer_and_finish(stream, answer);
}

} // namespace quorvel::agent
