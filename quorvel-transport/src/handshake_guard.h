#pragma once
// Which client Initials may start a handshake, so that handshakes left unfinished cannot lock
// other clients out.
//
// A half-open handshake holds memory and a place until it completes or times out. Whoever
// can send UDP can open them, from forged addresses too, so past a first share they are
// given only to clients that proved their address by coming back with a Retry's token; and
// each address holds only a few, proven or not, so that one sender never takes all of them.
// The decisions are free of I/O; the endpoint acts on them.

#include "quorvel/sys/udp_socket.h"

#include <cstddef>
#include <map>

namespace quorvel::transport::detail {

class HandshakeGuard {
public:
  // Half-open handshakes one address may hold without a token, and with one.
  static constexpr std::size_t UNPROVEN_PER_ADDRESS = 8;
  static constexpr std::size_t PROVEN_PER_ADDRESS = 32;

  enum class Decision {
    // Start the handshake.
    Answer,
    // Answer with a Retry: the client comes back with a token that proves its address.
    Retry,
    // Ignore the packet; the client sends its Initial again later.
    Drop,
  };

  // Without tokens, up to `backlog` half-open handshakes; with them, up to twice that.
  explicit HandshakeGuard(std::size_t backlog) : retry_above_(backlog), limit_(2 * backlog) {}

  // What to do with an Initial from `from`; `proven` when it carries a valid token.
  Decision on_initial(const sys::IpAddress& from, bool proven) const;
  // A handshake from `from` started, and it ended (completed or failed).
  void started(const sys::IpAddress& from, bool proven);
  void ended(const sys::IpAddress& from, bool proven);

  std::size_t half_open() const { return half_open_; }

private:
  struct Held {
    std::size_t unproven = 0;
    std::size_t proven = 0;
  };

  std::size_t retry_above_;
  std::size_t limit_;
  std::size_t half_open_ = 0;
  // Only addresses that hold a handshake, so it never outgrows the handshakes.
  std::map<sys::IpAddress, Held> by_address_;
};

} // namespace quorvel::transport::detail
