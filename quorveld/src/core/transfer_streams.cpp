#include "quorvel/agent/core/transfer_streams.h"

#include "quorvel/agent/core/request_description.h"
#include "quorvel/agent/core/request_stream.h"
#include "quorvel/agent/path_checks.h"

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

asio::awaitable<proto::Outcome> download_outcome(Agent agent, AgentStream& stream,
                                                 crypto::EndpointId peer,
                                                 proto::DownloadRequest request) {
  if (!agent.services->serve_download) {
    co_return co_await not_in_build(stream);
  }
  co_return co_await agent.services->serve_download(agent, peer, std::move(request), stream);
}

asio::awaitable<proto::Outcome> upload_outcome(Agent agent, AgentStream& stream,
                                               crypto::EndpointId peer,
                                               proto::UploadRequest request) {
  if (!agent.services->serve_upload) {
    co_return co_await not_in_build(stream);
  }
  co_return co_await agent.services->serve_upload(agent, peer, std::move(request), stream);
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
  std::optional<Permit> slot;
};

AdminAnswer admin_answer(const Agent& agent, const proto::AdminFileRequest& request) {
  for (const std::string& path : admin_paths(request)) {
    if (auto checked = check_path_text(path); !checked) {
      return {proto::ErrorBody{proto::AgentErrorCode::InvalidRequest, checked.error().chain_text()},
              std::nullopt};
    }
  }
  std::optional<Permit> slot = agent.admin_slots->try_take();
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
  const auto& value = request.value;
  if (const auto* stat = std::get_if<Admin::Stat>(&value)) {
    return AuditEvent{AuditEvent::Stat{stat->path, std::move(outcome)}};
  }
  if (const auto* list = std::get_if<Admin::List>(&value)) {
    return AuditEvent{AuditEvent::List{list->path, std::move(outcome)}};
  }
  if (const auto* download = std::get_if<Admin::Download>(&value)) {
    return AuditEvent{AuditEvent::Download{download->path, download->offset, std::move(outcome)}};
  }
  if (const auto* upload = std::get_if<Admin::Upload>(&value)) {
    return AuditEvent{AuditEvent::Upload{upload->path, upload->size, std::move(outcome)}};
  }
  return AuditEvent{AuditEvent::Exec{change_audit_argv(std::get<Admin::Change>(value)),
                                     std::nullopt, std::move(outcome)}};
}

asio::awaitable<base::Result<void>> serve_download(Agent agent, AgentStream& stream,
                                                   crypto::EndpointId peer,
                                                   proto::DownloadRequest request) {
  const std::string path = request.path;
  const std::uint64_t offset = request.offset;
  proto::Outcome outcome = co_await download_outcome(agent, stream, peer, std::move(request));
  append_audit_record(*agent.audit, peer,
                      AuditEvent{AuditEvent::Download{path, offset, std::move(outcome)}});
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> serve_upload(Agent agent, AgentStream& stream,
                                                 crypto::EndpointId peer,
                                                 proto::UploadRequest request) {
  const std::string path = request.path;
  const std::uint64_t size = request.size;
  proto::Outcome outcome = co_await upload_outcome(agent, stream, peer, std::move(request));
  append_audit_record(*agent.audit, peer,
                      AuditEvent{AuditEvent::Upload{path, size, std::move(outcome)}});
  co_return base::Result<void>{};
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
