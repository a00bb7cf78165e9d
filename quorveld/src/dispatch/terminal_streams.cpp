#include "quorvel/agent/dispatch/terminal_streams.h"

#include "quorvel/agent/commands/command_plan.h"
#include "quorvel/agent/commands/shell_session.h"
#include "quorvel/agent/dispatch/request_stream.h"

#include "quorvel/proto/audit_record.h"
#include "quorvel/proto/command_stream_messages.h"
#include "quorvel/proto/frame.h"

#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using proto::AuditEvent;

enum class OutputEnd { Exited, TakenOver };

base::log::Logger shell_logger(const crypto::EndpointId& peer, const Session& session) {
  return base::log::Logger("quorveld")
      .with("peer", peer.to_string())
      .with("program", session.program());
}

// Sends the session's output from `position` until it has exited and all was sent, or a newer
// stream took it over. Fails with the write's error, or Cancelled when the input ended first.
asio::awaitable<base::Result<OutputEnd>> send_output(AgentStream& stream,
                                                     std::shared_ptr<Session> session,
                                                     std::uint64_t attachment,
                                                     std::uint64_t position) {
  for (;;) {
    // Noted before the look, so that news between the look and the wait is not missed.
    const std::uint64_t seen = session->changes().current().version;
    SessionOutput out = session->take_output(position, proto::MAX_OUTPUT_PIECE);
    if (out.attachment != attachment) {
      co_return OutputEnd::TakenOver;
    }
    if (!out.bytes.empty()) {
      position = out.position + out.bytes.size();
      proto::ShellOutput data{proto::ShellOutput::Data{std::move(out.bytes)}};
      if (auto sent = co_await proto::send_typed_message(stream.send, data); !sent) {
        co_return std::move(sent.error());
      }
      continue;
    }
    if (out.exit) {
      proto::ShellOutput exit{proto::ShellOutput::Exit{out.exit->code}};
      if (auto sent = co_await proto::send_typed_message(stream.send, exit); !sent) {
        co_return std::move(sent.error());
      }
      if (auto finished = co_await finish_answer_stream(stream); !finished) {
        co_return std::move(finished.error());
      }
      co_return OutputEnd::Exited;
    }
    if (auto changed = co_await session->changes().changed_since(seen); !changed) {
      co_return std::move(changed.error());
    }
  }
}

void end_session(const Agent& agent, const crypto::EndpointId& peer, const Session& session,
                 std::string_view reason) {
  agent.sessions->remove_session(session.id());
  append_audit_record(
      *agent.audit, peer,
      AuditEvent{AuditEvent::ShellEnd{session_id_text(session.id()), std::string(reason)}});
}

void detach(const Agent& agent, const crypto::EndpointId& peer, Session& session,
            std::uint64_t attachment) {
  session.detach_session(attachment, agent.clock->now());
  shell_logger(peer, session)
      .info(fmt::runtime(SHELL_DETACHED), fmt::format("{}s", agent.sessions->grace().count()));
}

// The stream phase of a started or re-attached session.
asio::awaitable<base::Result<void>> run_shell_stream(Agent agent, AgentStream& stream,
                                                     crypto::EndpointId peer,
                                                     std::shared_ptr<Session> session,
                                                     std::uint64_t position) {
  // A peer that lost the permission since the request was checked keeps no shell; the
  // output below then ends with the stopped program.
  if (!agent.trust->peer_permissions(peer).contains(proto::Permission::Shell)) {
    agent.sessions->stop_sessions_of_peer(peer);
  }
  const std::uint64_t attachment = session->attach_session();
  auto output = send_output(stream, session, attachment, position);
  auto input = pump_shell_input(stream.recv, session);
  auto first = co_await (std::move(output) || std::move(input));
  if (first.index() == 1) {
    if (std::get<1>(first)) {
      session->stop_shell_session();
      end_session(agent, peer, *session, SHELL_END_CLOSED);
    } else {
      detach(agent, peer, *session, attachment);
    }
    co_return base::Result<void>{};
  }
  base::Result<OutputEnd> ended = std::move(std::get<0>(first));
  if (!ended) {
    detach(agent, peer, *session, attachment);
    co_return std::move(ended.error());
  }
  if (*ended == OutputEnd::Exited) {
    end_session(agent, peer, *session, SHELL_END_EXITED);
  }
  co_return base::Result<void>{};
}

// The session the command services started, or that this build has none.
asio::awaitable<base::Result<std::shared_ptr<Session>>>
open_session(Agent agent, crypto::EndpointId peer, proto::AgentCommand::Shell request,
             std::optional<std::string> account) {
  const auto& open_shell_session = agent.services->open_shell_session;
  if (!open_shell_session) {
    co_return base::Error(fmt::format(fmt::runtime(NOT_IN_THIS_BUILD), "starting terminals"),
                          base::ErrorKind::Unsupported);
  }
  co_return co_await open_shell_session(agent, peer, std::move(request), std::move(account));
}

std::string error_text(const base::Error& error) {
  return error.chain_text();
}

struct RevocationWatch {
  std::weak_ptr<Trust> trust;
  std::weak_ptr<Sessions> sessions;
  std::weak_ptr<Audit> audit;
};

asio::awaitable<base::Result<void>>
run_revocation_task(RevocationWatch watch, std::shared_ptr<const TrustGenerationCell> cell,
                    TrustGenerationCell::Seen seen, PeerPermissions snapshot) {
  for (;;) {
    auto next = co_await cell->changed_since(seen.version);
    if (!next) {
      co_return std::move(next.error());
    }
    seen = std::move(*next);
    auto trust = watch.trust.lock();
    auto sessions = watch.sessions.lock();
    auto audit = watch.audit.lock();
    if (seen.value.closed || !trust || !sessions || !audit) {
      co_return base::Result<void>{};
    }
    PeerPermissions now = trust->peers_with_permissions();
    // Each peer that lost every right (true) or its shell right (false), in id order. Asked
    // of the Trust peer by peer, so that a grant that ran out counts as lost.
    std::map<crypto::EndpointId, bool> revoked;
    for (const auto& [peer, before] : snapshot) {
      const proto::Permissions after = trust->peer_permissions(peer);
      if (after.bits == 0) {
        revoked[peer] = true;
      } else if (before.contains(proto::Permission::Shell) &&
                 !after.contains(proto::Permission::Shell)) {
        revoked[peer] = false;
      }
    }
    // Owners whose rights were never known here still lose terminals they may no longer have.
    for (const crypto::EndpointId& owner : sessions->list_session_owners()) {
      if (!trust->peer_permissions(owner).contains(proto::Permission::Shell)) {
        revoked.try_emplace(owner, false);
      }
    }
    for (const auto& [peer, lost_all] : revoked) {
      const std::uint64_t stopped = sessions->stop_sessions_of_peer(peer);
      if (stopped == 0 && !lost_all) {
        continue;
      }
      base::log::Logger("quorveld")
          .with("peer", peer.to_string())
          .with("shells_stopped", stopped)
          .with("lost_all", lost_all)
          .warn("{}", ACCESS_REVOKED);
      const auto counted = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(stopped, std::numeric_limits<std::uint32_t>::max()));
      append_audit_record(*audit, peer, AuditEvent{AuditEvent::Revoked{counted}});
    }
    snapshot = std::move(now);
  }
}

} // namespace

ResumePoint resume_point(OutputWindow window, std::uint64_t asked) {
  const std::uint64_t resumed = std::clamp(asked, window.start, window.end);
  return ResumePoint{resumed, resumed > asked ? resumed - asked : 0};
}

asio::awaitable<base::Result<void>> serve_shell(Agent agent, AgentStream& stream,
                                                crypto::EndpointId peer,
                                                proto::AgentCommand::Shell request,
                                                std::optional<std::string> account) {
  const std::string label = shell_program_label(request.argv);
  const std::uint16_t cols = request.cols;
  const std::uint16_t rows = request.rows;
  base::Result<std::shared_ptr<Session>> opened =
      co_await open_session(agent, peer, std::move(request), std::move(account));
  if (!opened) {
    const std::string text = error_text(opened.error());
    append_audit_record(*agent.audit, peer,
                        AuditEvent{AuditEvent::ShellStart{
                            "", label, proto::Outcome{proto::Outcome::Failed{text}}}});
    const proto::ErrorBody refusal{proto::AgentErrorCode::SpawnFailed, text};
    auto sent = co_await answer_error_and_finish(stream, refusal);
    if (!sent) {
      co_return std::move(sent.error());
    }
    co_return base::Result<void>{};
  }
  std::shared_ptr<Session> session = std::move(*opened);
  shell_logger(peer, *session).with("cols", cols).with("rows", rows).info("{}", SHELL_STARTED);
  append_audit_record(*agent.audit, peer,
                      AuditEvent{AuditEvent::ShellStart{session_id_text(session->id()),
                                                        session->program(), proto::Outcome{}}});
  proto::AgentReply started{
      proto::AgentReply::ShellStarted{session->program(), session->id(),
                                      static_cast<std::uint64_t>(agent.sessions->grace().count())}};
  // A session whose answer cannot be written was never attached: the reaper ends it.
  if (auto sent = co_await proto::send_typed_message(stream.send, started); !sent) {
    co_return std::move(sent.error());
  }
  co_return co_await run_shell_stream(std::move(agent), stream, peer, std::move(session), 0);
}

asio::awaitable<base::Result<void>> serve_shell_attach(Agent agent, AgentStream& stream,
                                                       crypto::EndpointId peer,
                                                       proto::AgentCommand::ShellAttach request) {
  std::shared_ptr<Session> session = agent.sessions->find_session_of_peer(request.session, peer);
  if (!session) {
    const proto::ErrorBody refusal{proto::AgentErrorCode::InvalidRequest,
                                   std::string(UNKNOWN_OR_EXPIRED_SESSION)};
    auto sent = co_await answer_error_and_finish(stream, refusal);
    if (!sent) {
      co_return std::move(sent.error());
    }
    co_return base::Result<void>{};
  }
  const ResumePoint resume = resume_point(session->output_window(), request.resume_from);
  shell_logger(peer, *session)
      .with("resumed_from", resume.resumed_from)
      .with("lost_bytes", resume.lost_bytes)
      .info("{}", SHELL_REATTACHED);
  append_audit_record(*agent.audit, peer,
                      AuditEvent{AuditEvent::ShellAttach{session_id_text(session->id())}});
  proto::AgentReply attached{
      proto::AgentReply::ShellAttached{session->program(), resume.resumed_from, resume.lost_bytes}};
  if (auto sent = co_await proto::send_typed_message(stream.send, attached); !sent) {
    co_return std::move(sent.error());
  }
  session->resize_session_terminal(request.cols, request.rows);
  co_return co_await run_shell_stream(std::move(agent), stream, peer, std::move(session),
                                      resume.resumed_from);
}

void spawn_revocation_watcher(const std::shared_ptr<Trust>& trust,
                              const std::shared_ptr<Sessions>& sessions,
                              const std::shared_ptr<Audit>& audit,
                              const asio::any_io_executor& executor) {
  std::shared_ptr<const TrustGenerationCell> cell = trust->generation_cell();
  // Subscribed before the snapshot, so that a change in between is seen.
  TrustGenerationCell::Seen seen = cell->current();
  PeerPermissions snapshot = trust->peers_with_permissions();
  base::spawn(executor, "run_revocation_task",
              run_revocation_task(RevocationWatch{trust, sessions, audit}, std::move(cell),
                                  std::move(seen), std::move(snapshot)),
              [](const base::Result<void>&) {});
}

} // namespace quorvel::agent
