#pragma once
// The real ways below a connection's one QUIC path, and the choice among them.
//
// QUIC sees a single fixed path per connection. Which way a packet really takes is decided
// here. A way is a sender and the peer's address behind it: for now one of the endpoint's
// UDP sockets and a UDP address of the peer; a relay is another kind of sender. A dialling
// connection may know several addresses of its peer; until a packet it can authenticate
// comes back it sends on all of them, then on the way that packet came by. An answering
// connection stays on the way its first packet came by: moving to another address is left
// to a later path check, so that a replayed packet from a forged address cannot redirect
// the connection.

#include "quorvel/transport/connection.h"
#include "quorvel/transport/packet_socket.h"

#include "quorvel/sys/udp_socket.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace quorvel::transport::detail {

// What the packets of a way go out through. Owned by the endpoint, which outlives every
// way; used on the endpoint's strand.
class WaySender {
public:
  virtual ~WaySender() = default;

  // How its ways show in a connection's statistics.
  virtual PathKind kind() const = 0;
  // The local address its packets leave from; unspecified when bound to all addresses.
  virtual sys::SocketAddress local_address() const = 0;
  // Whether one send entry may carry many datagrams of one size (`segment_size`).
  virtual bool supports_segmentation() const = 0;
  // Sends datagrams to the ways' remote addresses, as `PacketSocket::send`: at least one
  // entry sent, or WouldBlock, or a failure of the first entry alone.
  virtual base::Result<std::size_t> send(std::span<const sys::OutgoingDatagram> batch) = 0;
  // Completes when `send` may take more; fails once the sender closed.
  virtual boost::asio::awaitable<base::Result<void>> wait_writable() = 0;
};

// One way: a sender and the peer's address behind it. A handle, cheap to copy and compare.
struct Way {
  WaySender* sender = nullptr;
  sys::SocketAddress remote;

  friend bool operator==(const Way&, const Way&) = default;
};

// One of the endpoint's sockets as a sender of direct ways.
class SocketSender final : public WaySender {
public:
  explicit SocketSender(PacketSocket& socket) : socket_(socket), local_(socket.local_address()) {}

  PathKind kind() const override { return PathKind::Direct; }
  sys::SocketAddress local_address() const override { return local_; }
  // Asked each time: a socket stops segmenting when its device refuses it.
  bool supports_segmentation() const override { return socket_.supports_segmentation(); }
  base::Result<std::size_t> send(std::span<const sys::OutgoingDatagram> batch) override {
    return socket_.send(batch);
  }
  boost::asio::awaitable<base::Result<void>> wait_writable() override {
    return socket_.wait_writable();
  }

private:
  PacketSocket& socket_;
  sys::SocketAddress local_;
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
