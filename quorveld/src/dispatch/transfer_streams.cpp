#include "quorvel/agent/dispatch/transfer_streams.h"

#include "quorvel/agent/dispatch/request_description.h"
#include "quorvel/agent/dispatch/request_stream.h"
#include "quorvel/agent/files/path_checks.h"

#include "quorvel/base/overloaded.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using proto::AuditEvent;

asio::awaitable<proto::Outcome> not_in_build(AgentStream& stream) {
  const proto::ErrorBody refusal{proto::AgentErrorCode::Unavailable,
                                 fmt::format(fmt::runtime(NOT_IN_THIS_BUILD), "file transfer")};
  auto sent = co_await answer_error_and_finish(stream, refusal);
  if (!sent) {
    co_return proto::Outcome{proto::Outcome::Failed{sent.error().chain_text()}};
  }
  co_return proto::Outcome{proto::Outcome::Refused{refusal.message}};
}

proto::AuditEvent transfer_event(const proto::DownloadRequest& request, proto::Outcome outcome) {
  return AuditEvent{AuditEvent::Download{request.path, request.offset, std::move(outcome)}};
}

proto::AuditEvent transfer_event(const proto::UploadRequest& request, proto::Outcome outcome) {
  return AuditEvent{AuditEvent::Upload{request.path, request.size, std::move(outcome)}};
}

// Serves a download or an upload through `service` of the agent's services and audits it.
template <class Request, class Service>
asio::awaitable<base::Result<void>> serve_transfer(Agent agent, AgentStream& stream,
                                                   crypto::EndpointId peer, Request request,
                                                   Service AgentServices::* service) {
  const Request asked = request;
  const Service& serve = (*agent.services).*service;
  proto::Outcome outcome;
  if (!serve) {
    outcome = co_await not_in_build(stream);
  } else {
    auto serving = serve(agent, peer, std::move(request), stream);
    outcome = co_await std::move(serving);
  }
  append_audit_record(*agent.audit, peer, transfer_event(asked, std::move(outcome)));
  co_return base::Result<void>{};
}

// The paths an administrator request names.
std::vector<std::string> admin_paths(const proto::AdminFileRequest& request) {
  using Admin = proto::AdminFileRequest;
  if (const auto* change = std::get_if<Admin::Change>(&request.value)) {
    std::vector<std::string> argv = change_audit_argv(*change);
    return std::vector<std::string>(argv.begin() + 2, argv.end());
  }
  return std::visit(
      [](const auto& inner) -> std::vector<std::string> {
        if constexpr (requires { inner.path; }) {
          return {inner.path};
        } else {
          return {};
        }
      },
      request.value);
}

// The refusal of an administrator request, with the slot held while it is answered.
struct AdminAnswer {
  proto::ErrorBody refusal;
  std::optional<base::Permit> slot;
};

AdminAnswer admin_answer(const Agent& agent, const proto::AdminFileRequest& request) {
  for (const std::string& path : admin_paths(request)) {
    if (auto checked = check_path_text(path); !checked) {
      return {proto::ErrorBody{proto::AgentErrorCode::InvalidRequest, checked.error().chain_text()},
              std::nullopt};
    }
  }
  std::optional<base::Permit> slot = agent.admin_slots->try_take();
  if (!slot) {
    return {proto::ErrorBody{proto::AgentErrorCode::Busy, std::string(ADMIN_BUSY)}, std::nullopt};
  }
  return {proto::ErrorBody{proto::AgentErrorCode::AdminUnavailable, std::string(ADMIN_NOT_NEEDED)},
          std::move(slot)};
}

} // namespace

proto::AuditEvent admin_audit_event(const proto::AdminFileRequest& request,
                                    proto::Outcome outcome) {
  using Admin = proto::AdminFileRequest;
  return std::visit(
      base::Overloaded{
          [&](const Admin::Stat& stat) {
            return AuditEvent{AuditEvent::Stat{stat.path, std::move(outcome)}};
          },
          [&](const Admin::List& list) {
            return AuditEvent{AuditEvent::List{list.path, std::move(outcome)}};
          },
          [&](const Admin::Download& download) {
            return AuditEvent{
                AuditEvent::Download{download.path, download.offset, std::move(outcome)}};
          },
          [&](const Admin::Upload& upload) {
            return AuditEvent{AuditEvent::Upload{upload.path, upload.size, std::move(outcome)}};
          },
          [&](const Admin::Change& change) {
            return AuditEvent{
                AuditEvent::Exec{change_audit_argv(change), std::nullopt, std::move(outcome)}};
          },
      },
      request.value);
}

asio::awaitable<base::Result<void>> serve_download(Agent agent, AgentStream& stream,
                                                   crypto::EndpointId peer,
                                                   proto::DownloadRequest request) {
  return serve_transfer(std::move(agent), stream, peer, std::move(request),
                        &AgentServices::serve_download);
}

asio::awaitable<base::Result<void>> serve_upload(Agent agent, AgentStream& stream,
                                                 crypto::EndpointId peer,
                                                 proto::UploadRequest request) {
  return serve_transfer(std::move(agent), stream, peer, std::move(request),
                        &AgentServices::serve_upload);
}

asio::awaitable<base::Result<void>> serve_admin(Agent agent, AgentStream& stream,
                                                crypto::EndpointId peer,
                                                proto::AgentCommand::Admin request) {
  AdminAnswer answer = admin_answer(agent, request.request);
  const proto::ErrorBody& refusal = answer.refusal;
  auto sent = co_await answer_error_and_finish(stream, refusal);
  answer.slot.reset();
  const std::string text = fmt::format(fmt::runtime(AS_ADMINISTRATOR),
                                       sent ? refusal.message : sent.error().chain_text());
  proto::Outcome outcome = sent ? proto::Outcome{proto::Outcome::Refused{text}}
                                : proto::Outcome{proto::Outcome::Failed{text}};
  append_audit_record(*agent.audit, peer, admin_audit_event(request.request, std::move(outcome)));
  if (!sent) {
    co_return std::move(sent.error());
  }
  co_return base::Result<void>{};
}

} // namespace quorvel::agent
