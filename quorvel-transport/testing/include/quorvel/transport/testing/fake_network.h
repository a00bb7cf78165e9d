#pragma once
// An in-memory network of packet sockets for tests, with loss, reordering and duplication by
// seed.
//
// Sockets bound to addresses of one network reach each other; a datagram to an address
// nobody bound disappears. Conditions apply to every datagram sent through a socket (never to
// one a test injects), and the same seed gives the same sequence of fates. Everything runs on
// one thread: the io_context of the test.

#include "quorvel/transport/packet_socket.h"

#include "quorvel/sys/udp_socket.h"

#include "quorvel/base/bytes.h"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>

namespace quorvel::transport::testing {

struct LinkConditions {
  // Chance that a datagram is lost.
  double drop = 0;
  // Chance that a datagram is held back and delivered after the next one to its address.
  double reorder = 0;
  // Chance that a datagram arrives twice.
  double duplicate = 0;
  // The first this many datagrams sent are lost, whatever the chances.
  std::size_t drop_first = 0;
};

class FakeNetwork : public std::enable_shared_from_this<FakeNetwork> {
  struct Passkey {
    explicit Passkey() = default;
  };

public:
  // Datagrams a socket holds before more are dropped, like a kernel's receive buffer.
  static constexpr std::size_t QUEUE_LIMIT = 8192;

  static std::shared_ptr<FakeNetwork> create(std::uint64_t seed = 1);
  FakeNetwork(Passkey, std::uint64_t seed) : random_(seed) {}

  // A socket at `address` whose waits complete on `executor`'s thread.
  std::unique_ptr<PacketSocket> bind(boost::asio::any_io_executor executor,
                                     const sys::SocketAddress& address);
  void set_conditions(const LinkConditions& conditions) { conditions_ = conditions; }
  // Makes the socket at `address` refuse sends as full (WouldBlock), or take them again.
  void set_writable(const sys::SocketAddress& address, bool writable);
  // Delivers `data` to `to` as if `from` had sent it, whatever the conditions.
  void inject(const sys::SocketAddress& from, const sys::SocketAddress& to, base::ByteView data);

  // Called with every datagram as it is delivered.
  void observe(std::function<void(const sys::SocketAddress& from, const sys::SocketAddress& to,
                                  base::ByteView data)>
                   observer) {
    observer_ = std::move(observer);
  }

  std::uint64_t delivered() const { return delivered_; }
  std::uint64_t dropped() const { return dropped_; }

  struct Port;

private:
  friend class FakeSocket;
  void send(const sys::SocketAddress& from, const sys::SocketAddress& to, base::ByteView data);
  void deliver(const sys::SocketAddress& from, const sys::SocketAddress& to, base::Bytes data);

  std::map<sys::SocketAddress, Port*> ports_;
  LinkConditions conditions_;
  std::mt19937_64 random_;
  // A datagram held back for reordering, per destination.
  std::map<sys::SocketAddress, std::pair<sys::SocketAddress, base::Bytes>> held_;
  std::function<void(const sys::SocketAddress&, const sys::SocketAddress&, base::ByteView)>
      observer_;
  std::uint64_t sent_ = 0;
  std::uint64_t delivered_ = 0;
  std::uint64_t dropped_ = 0;
};

} // namespace quorvel::transport::testing
