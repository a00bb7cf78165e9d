#pragma once
// The real ways below a connection's one QUIC path, and the choice among them.
//
// QUIC sees a single fixed path per connection. Which way a packet really takes is decided
// here: for now a UDP address of the peer through one of the endpoint's sockets. A dialling
// connection may know several addresses of its peer; until a packet it can authenticate
// comes back it sends on all of them, then on the way that packet came by. An answering
// connection stays on the way its first packet came by: moving to another address is left
// to a later path check, so that a replayed packet from a forged address cannot redirect
// the connection.

#include "quorvel/sys/udp_socket.h"

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace quorvel::transport::detail {

struct Way {
  // Index of the endpoint socket.
  std::size_t socket = 0;
  sys::SocketAddress remote;

  friend bool operator==(const Way&, const Way&) = default;
};

class WaySelector {
public:
  // A dialling connection: candidates in the caller's order, at least one.
  static WaySelector dialling(std::vector<Way> candidates);
  // An answering connection: the way its first packet came by.
  static WaySelector answering(Way first);

  // Where the next packets go.
  std::span<const Way> send_ways() const;
  std::optional<Way> selected() const { return selected_; }
  const std::vector<Way>& candidates() const { return candidates_; }

  // A packet that decrypted came by `way`.
  void on_authenticated(const Way& way);

private:
  std::vector<Way> candidates_;
  std::optional<Way> selected_;
};

} // namespace quorvel::transport::detail
