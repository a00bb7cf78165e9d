#include "quorvel/agent/terminal_sessions/sessions.h"

#include "quorvel/proto/audit_record.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace quorvel::agent {

using namespace std::chrono_literals;

std::string session_id_text(const SessionId& id) {
  return base::to_hex(id);
}

Session::Session(SessionId id, crypto::EndpointId owner, std::string program,
                 std::shared_ptr<SessionTerminal> terminal, base::Clock::time_point created)
    : id_(id), owner_(owner), program_(std::move(program)), detached_since_(created),
      terminal_(std::move(terminal)) {}

void Session::wake() {
  std::lock_guard lock(wake_mu_);
  wake_.set(wake_.current().value + 1);
}

void Session::append_output(base::ByteView bytes) {
  if (bytes.empty()) {
    return;
  }
  {
    std::lock_guard lock(state_mu_);
    kept_.append(bytes);
  }
  wake();
}

void Session::wait_for_room(std::size_t count) {
  std::unique_lock lock(state_mu_);
  room_.wait(lock, [this, count] {
    const std::uint64_t end = kept_.dropped() + kept_.size() + count;
    return !attached_ || stopped_ || end <= taken_up_to_ + KEPT_OUTPUT_LIMIT;
  });
}

void Session::set_exit(SessionExit exit) {
  {
    std::lock_guard lock(state_mu_);
    if (exit_) {
      return;
    }
    exit_ = exit;
  }
  wake();
}

OutputWindow Session::output_window() const {
  std::lock_guard lock(state_mu_);
  return OutputWindow{kept_.dropped(), kept_.dropped() + kept_.size()};
}

SessionOutput Session::take_output(std::uint64_t position, std::size_t limit) const {
  std::lock_guard lock(state_mu_);
  const std::uint64_t end = kept_.dropped() + kept_.size();
  SessionOutput out;
  out.position = std::clamp(position, kept_.dropped(), end);
  const std::size_t offset = static_cast<std::size_t>(out.position - kept_.dropped());
  out.bytes.resize(std::min(limit, kept_.size() - offset));
  kept_.copy_out(offset, out.bytes);
  if (attached_) {
    taken_up_to_ = out.position + out.bytes.size();
    room_.notify_all();
  }
  out.attachment = attachment_;
  out.exit = exit_;
  return out;
}

std::optional<SessionExit> Session::exit() const {
  std::lock_guard lock(state_mu_);
  return exit_;
}

bool Session::is_attached() const {
  std::lock_guard lock(state_mu_);
  return attached_;
}

std::uint64_t Session::attach_session() {
  std::uint64_t attachment = 0;
  {
    std::lock_guard lock(state_mu_);
    attachment = ++attachment_;
    attached_ = true;
    detached_since_.reset();
  }
  // An older stream wakes and sees that it was taken over.
  wake();
  return attachment;
}

void Session::detach_session(std::uint64_t attachment, base::Clock::time_point now) {
  std::lock_guard lock(state_mu_);
  if (attachment != attachment_) {
    return;
  }
  attached_ = false;
  detached_since_ = now;
  room_.notify_all();
}

bool Session::is_expired(base::Clock::time_point now, base::Clock::duration grace) const {
  std::lock_guard lock(state_mu_);
  return !attached_ && detached_since_ && now - *detached_since_ >= grace;
}

void Session::stop_shell_session() {
  {
    std::lock_guard lock(state_mu_);
    stopped_ = true;
    room_.notify_all();
  }
  std::shared_ptr<SessionTerminal> terminal;
  {
    std::lock_guard lock(terminal_mu_);
    terminal = std::move(terminal_);
  }
  if (terminal) {
    terminal->kill();
    terminal->close_input();
  }
  wake();
}

void Session::resize_session_terminal(std::uint16_t cols, std::uint16_t rows) {
  std::shared_ptr<SessionTerminal> terminal;
  {
    std::lock_guard lock(terminal_mu_);
    terminal = terminal_;
  }
  if (terminal) {
    terminal->resize(cols, rows);
  }
}

boost::asio::awaitable<base::Result<void>> Session::write_input(base::Bytes keys) {
  std::shared_ptr<SessionTerminal> terminal;
  {
    std::lock_guard lock(terminal_mu_);
    terminal = terminal_;
  }
  if (!terminal) {
    co_return base::Error("the session was stopped", base::ErrorKind::ConnectionReset);
  }
  co_return co_await terminal->write_input(std::move(keys));
}

std::size_t Sessions::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

base::Result<void> Sessions::check_room_for(const crypto::EndpointId& owner) const {
  std::lock_guard lock(mu_);
  return check_room_for_locked(owner, nullptr);
}

base::Result<void> Sessions::check_room_for_locked(const crypto::EndpointId& owner,
                                                   const SessionId* replaced) const {
  std::size_t all = map_.size();
  std::size_t owners = 0;
  for (const auto& [id, session] : map_) {
    if (replaced != nullptr && id == *replaced) {
      --all;
    } else if (session->owner() == owner) {
      ++owners;
    }
  }
  if (all >= MAX_SESSIONS) {
    return base::Error(fmt::format(fmt::runtime(SESSION_LIMIT_REACHED), MAX_SESSIONS),
                       base::ErrorKind::Busy);
  }
  if (owners >= MAX_SESSIONS_PER_PEER) {
    return base::Error(fmt::format(fmt::runtime(PEER_SESSION_LIMIT_REACHED), MAX_SESSIONS_PER_PEER),
                       base::ErrorKind::Busy);
  }
  return {};
}

base::Result<void> Sessions::enter_session(std::shared_ptr<Session> session) {
  std::lock_guard lock(mu_);
  const SessionId id = session->id();
  if (auto room = check_room_for_locked(session->owner(), &id); !room) {
    return room;
  }
  map_[id] = std::move(session);
  return {};
}

std::shared_ptr<Session> Sessions::find_session_of_peer(const SessionId& id,
                                                        const crypto::EndpointId& peer) const {
  std::lock_guard lock(mu_);
  auto found = map_.find(id);
  if (found == map_.end() || found->second->owner() != peer) {
    return nullptr;
  }
  return found->second;
}

std::uint64_t Sessions::stop_sessions_of_peer(const crypto::EndpointId& peer) {
  std::vector<std::shared_ptr<Session>> removed;
  {
    std::lock_guard lock(mu_);
    for (auto entry = map_.begin(); entry != map_.end();) {
      if (entry->second->owner() == peer) {
        removed.push_back(std::move(entry->second));
        entry = map_.erase(entry);
      } else {
        ++entry;
      }
    }
  }
  for (const auto& session : removed) {
    session->stop_shell_session();
  }
  return removed.size();
}

std::vector<crypto::EndpointId> Sessions::list_session_owners() const {
  std::vector<crypto::EndpointId> owners;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, session] : map_) {
      owners.push_back(session->owner());
    }
  }
  std::ranges::sort(owners);
  const auto [first, last] = std::ranges::unique(owners);
  owners.erase(first, last);
  return owners;
}

void Sessions::remove_session(const SessionId& id) {
  std::shared_ptr<Session> removed;
  {
    std::lock_guard lock(mu_);
    auto found = map_.find(id);
    if (found == map_.end()) {
      return;
    }
    removed = std::move(found->second);
    map_.erase(found);
  }
  removed->stop_shell_session();
}

std::vector<std::shared_ptr<Session>> Sessions::take_expired_sessions() {
  const base::Clock::time_point now = clock_.now();
  std::vector<std::shared_ptr<Session>> expired;
  {
    std::lock_guard lock(mu_);
    for (auto entry = map_.begin(); entry != map_.end();) {
      if (entry->second->is_expired(now, grace_)) {
        expired.push_back(std::move(entry->second));
        entry = map_.erase(entry);
      } else {
        ++entry;
      }
    }
  }
  for (const auto& session : expired) {
    base::log::Logger("quorveld::shell")
        .with("program", session->program())
        .with("exited", session->exit().has_value())
        .info("{}", DETACHED_SESSION_EXPIRED);
    session->stop_shell_session();
  }
  return expired;
}

base::Clock::duration session_reaper_period(std::chrono::seconds grace) {
  const base::Clock::duration quarter =
      std::chrono::duration_cast<base::Clock::duration>(grace) / 4;
  return std::clamp<base::Clock::duration>(quarter, 100ms, 10s);
}

boost::asio::awaitable<base::Result<void>> reap_detached_sessions(base::Clock::duration period,
                                                                  std::weak_ptr<Sessions> sessions,
                                                                  std::shared_ptr<Audit> audit) {
  base::Clock* clock = nullptr;
  for (;;) {
    {
      std::shared_ptr<Sessions> table = sessions.lock();
      if (!table) {
        co_return base::Result<void>{};
      }
      clock = &table->clock();
      for (const auto& session : table->take_expired_sessions()) {
        append_audit_record(*audit, session->owner(),
                            proto::AuditEvent{proto::AuditEvent::ShellEnd{
                                session_id_text(session->id()), std::string(SHELL_END_EXPIRED)}});
      }
      base::log::Logger("quorveld::shell").with("sessions", table->size()).debug("reaper tick");
    }
    if (base::Result<void> waited = co_await clock->wait_for(period); !waited) {
      co_return waited;
    }
  }
}

void start_session_reaper(const std::shared_ptr<Sessions>& sessions,
                          const std::shared_ptr<Audit>& audit,
                          const boost::asio::any_io_executor& executor) {
  base::spawn(executor, "reap_detached_sessions",
              reap_detached_sessions(session_reaper_period(sessions->grace()), sessions, audit),
              [](const base::Result<void>&) {});
}

} // namespace quorvel::agent
