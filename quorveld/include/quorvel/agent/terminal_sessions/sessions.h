#pragma once
// Terminal sessions: programs running in a pseudo-terminal for one peer, which outlive the
// stream that started them.
//
// When a session's stream breaks, the session is detached and keeps running for the table's
// grace; its owner, and only its owner, can re-attach meanwhile and is sent the output from
// where its screen stopped, as far as the session still keeps it (the newest 1 MiB). Each
// attach raises the session's attachment number, so a newer stream takes the session over
// and an older one ends at its next look; a detach by a stream that was taken over changes
// nothing. The reaper ends sessions that stayed detached for the grace.
//
// Locks: the table's lock is taken before a session's own; nothing takes the table's lock
// while holding one of a session's. No lock is held across a wait.

#include "quorvel/agent/audit/audit_log.h"
#include "quorvel/agent/terminal_sessions/output_ring.h"

#include "quorvel/proto/agent_messages.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/watch_value.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::agent {

inline constexpr std::size_t MAX_SESSIONS = 64;
// Half of them: a peer that keeps its sessions leaves the other half to the others.
inline constexpr std::size_t MAX_SESSIONS_PER_PEER = MAX_SESSIONS / 2;
// The most output a session keeps for re-attaching.
inline constexpr std::size_t KEPT_OUTPUT_LIMIT = 1024 * 1024;
// "{}" is MAX_SESSIONS.
inline constexpr std::string_view SESSION_LIMIT_REACHED = "session limit reached ({})";
// "{}" is MAX_SESSIONS_PER_PEER.
inline constexpr std::string_view PEER_SESSION_LIMIT_REACHED =
    "this device's session limit reached ({})";
inline constexpr std::string_view DETACHED_SESSION_EXPIRED =
    "detached session expired; stopping it";
inline constexpr std::string_view SHELL_END_EXPIRED = "expired";

using SessionId = proto::ShellSessionId;

// The session id's text form: 32 lower-case hexadecimal digits.
std::string session_id_text(const SessionId& id);

// The program's side of a session, as the pseudo-terminal provides it. Every operation may be
// called from any thread, also after `close`.
class SessionTerminal {
public:
  virtual ~SessionTerminal() = default;
  // Asks the program to end; a failure (it has ended already) is ignored.
  virtual void kill() = 0;
  // Closes the terminal's input; later writes fail.
  virtual void close_input() = 0;
  // Resizes the terminal; sizes outside 1 to 1000 and failures change nothing.
  virtual void resize(std::uint16_t cols, std::uint16_t rows) = 0;
  // Hands keystrokes to the program, waiting while its input queue is full. Fails once the
  // input is closed.
  virtual boost::asio::awaitable<base::Result<void>> write_input(base::Bytes keys) = 0;
};

// How a session's program ended: with its exit code, or without one.
struct SessionExit {
  std::optional<std::uint32_t> code;
  friend bool operator==(const SessionExit&, const SessionExit&) = default;
};

// The output positions a session still keeps: [start, end).
struct OutputWindow {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const OutputWindow&, const OutputWindow&) = default;
};

// What a stream takes out of a session in one look.
struct SessionOutput {
  // The position of the first byte, the asked position clamped into the window.
  std::uint64_t position = 0;
  base::Bytes bytes;
  std::uint64_t attachment = 0;
  // Set once the program has ended.
  std::optional<SessionExit> exit;
};

class Session {
public:
  // A session not attached, detached since `created` (monotonic), attachment 0, running.
  Session(SessionId id, crypto::EndpointId owner, std::string program,
          std::shared_ptr<SessionTerminal> terminal, base::Clock::time_point created);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const SessionId& id() const { return id_; }
  const crypto::EndpointId& owner() const { return owner_; }
  const std::string& program() const { return program_; }

  // The terminal's side.

  // Keeps `bytes`, dropping the oldest beyond KEPT_OUTPUT_LIMIT, and wakes the waiters.
  void append_output(base::ByteView bytes);
  // Waits, blocking, while keeping `count` more bytes would drop output that the attached
  // stream has not taken yet: a program that prints faster than its peer reads then waits on
  // its terminal, as it would on a local one, instead of losing output on the way. Returns at
  // once while no stream is attached (the newest output is kept for a re-attach) and once the
  // session was stopped.
  void wait_for_room(std::size_t count);
  // Marks the program ended (once; later calls change nothing) and wakes the waiters.
  void set_exit(SessionExit exit);

  // The streams' side.

  OutputWindow output_window() const;
  // Up to `limit` kept bytes from `position` (clamped into the window), with the attachment
  // number and the exit state of the same look.
  SessionOutput take_output(std::uint64_t position, std::size_t limit) const;
  std::optional<SessionExit> exit() const;
  bool is_attached() const;
  // Marks the session attached and wakes the waiters; returns the new attachment number.
  std::uint64_t attach_session();
  // Marks it detached at `now` when `attachment` is still the latest; else nothing.
  void detach_session(std::uint64_t attachment, base::Clock::time_point now);
  // Not attached and detached for at least `grace` at `now`.
  bool is_expired(base::Clock::time_point now, base::Clock::duration grace) const;

  // Ends the program and the input and wakes the waiters; the table is left alone. Stopping
  // twice does nothing more.
  void stop_shell_session();
  void resize_session_terminal(std::uint16_t cols, std::uint16_t rows);
  // Hands keystrokes to the program; fails once the session was stopped.
  boost::asio::awaitable<base::Result<void>> write_input(base::Bytes keys);

  // Waiting for news (output, exit, takeover, stop): note `changes()` before looking, then
  // wait with `changed_since` of the noted version.
  const base::WatchValue<std::uint64_t>& changes() const { return wake_; }

private:
  void wake();

  // Set once.
  const SessionId id_;
  const crypto::EndpointId owner_;
  const std::string program_;

  mutable std::mutex state_mu_;
  // Guarded by state_mu_: the kept output with the position of its first byte; the exit; the
  // attachment state.
  OutputRing kept_{KEPT_OUTPUT_LIMIT};
  // Where the latest look of a stream while attached left off: the attached stream has every
  // byte before it.
  mutable std::uint64_t taken_up_to_ = 0;
  bool stopped_ = false;
  // Signalled, under state_mu_, when the attached stream takes output, on detaching and on the
  // stop.
  mutable std::condition_variable room_;
  std::optional<SessionExit> exit_;
  std::uint64_t attachment_ = 0;
  bool attached_ = false;
  std::optional<base::Clock::time_point> detached_since_;

  std::mutex terminal_mu_;
  // Guarded by terminal_mu_; none once stopped.
  std::shared_ptr<SessionTerminal> terminal_;

  std::mutex wake_mu_;
  base::WatchValue<std::uint64_t> wake_{0};
};

// The sessions of one serving pass, by id, at most MAX_SESSIONS, and at most
// MAX_SESSIONS_PER_PEER of one owner.
class Sessions {
public:
  // `grace`: how long a detached session waits for its owner (whole seconds). `clock` gives the
  // instants of detaching and must outlive the table.
  Sessions(std::chrono::seconds grace, base::Clock& clock) : grace_(grace), clock_(clock) {}
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  std::chrono::seconds grace() const { return grace_; }
  base::Clock& clock() const { return clock_; }
  std::size_t size() const;
  // Whether a new session of `owner` may be started now. Fails with SESSION_LIMIT_REACHED when
  // the table holds MAX_SESSIONS, PEER_SESSION_LIMIT_REACHED when `owner` holds
  // MAX_SESSIONS_PER_PEER (kind Busy).
  base::Result<void> check_room_for(const crypto::EndpointId& owner) const;

  // Enters `session`, replacing one with the same id, unless the table or its owner's share is
  // full. Fails as `check_room_for`; the caller then stops the session.
  base::Result<void> enter_session(std::shared_ptr<Session> session);
  // The session when the id is in the table and `peer` owns it; a missing id and another
  // peer's session answer alike.
  std::shared_ptr<Session> find_session_of_peer(const SessionId& id,
                                                const crypto::EndpointId& peer) const;
  // Removes and stops every session of `peer`; returns how many there were.
  std::uint64_t stop_sessions_of_peer(const crypto::EndpointId& peer);
  // The peers that own at least one session, sorted, each once.
  std::vector<crypto::EndpointId> list_session_owners() const;
  // Removes the session, if present, and stops it.
  void remove_session(const SessionId& id);
  // Removes, logs and stops the sessions detached for at least the grace; returns them.
  std::vector<std::shared_ptr<Session>> take_expired_sessions();

private:
  // Needs mu_. Not counting a session `replaced` would take the place of.
  base::Result<void> check_room_for_locked(const crypto::EndpointId& owner,
                                           const SessionId* replaced) const;

  const std::chrono::seconds grace_;
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::map<SessionId, std::shared_ptr<Session>> map_; // guarded by mu_
};

// A quarter of the grace, at least 100 ms and at most 10 s.
base::Clock::duration session_reaper_period(std::chrono::seconds grace);

// Each period (the first at once), ends the expired sessions with a `ShellEnd` "expired"
// record for their owner. Holds the table weakly and ends when it goes; fails only with kind
// Cancelled.
boost::asio::awaitable<base::Result<void>> reap_detached_sessions(base::Clock::duration period,
                                                                  std::weak_ptr<Sessions> sessions,
                                                                  std::shared_ptr<Audit> audit);

// Starts `reap_detached_sessions` on `executor` with the table's period; returns at once.
void start_session_reaper(const std::shared_ptr<Sessions>& sessions,
                          const std::shared_ptr<Audit>& audit,
                          const boost::asio::any_io_executor& executor);

} // namespace quorvel::agent
