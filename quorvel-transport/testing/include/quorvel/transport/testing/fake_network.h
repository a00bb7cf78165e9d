#pragma once
// An in-memory network of packet sockets for tests, with loss, reordering, duplication by
// seed, and delays on the test's clock.
//
// Sockets bound to addresses of one network reach each other; a datagram to an address
// nobody bound disappears. Conditions apply to every datagram sent through a socket (never to
// one a test injects), and the same seed gives the same sequence of fates. A link (the
// datagrams from one address to another) may have conditions of its own, which is how tests
// make one way between two endpoints slower than another, or cut it. Everything runs on one
// thread: the io_context of the test.

#include "quorvel/transport/paths/packet_socket.h"

#include "quorvel/sys/udp_socket.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <utility>

namespace quorvel::transport::testing {

struct LinkConditions {
  // Chance that a datagram is lost.
  double drop = 0;
  // Chance that a datagram is held back and delivered after the next one to its address.
  double reorder = 0;
  // Chance that a datagram arrives twice.
  double duplicate = 0;
  // The first this many datagrams sent are lost, whatever the chances; the network's own
  // conditions only.
  std::size_t drop_first = 0;
  // How long each datagram takes; needs `use_clock`. Datagrams of one link keep their order.
  std::chrono::nanoseconds delay{0};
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
  // Conditions for the datagrams from `from` to `to` in place of the network's, until cleared.
  void set_link(const sys::SocketAddress& from, const sys::SocketAddress& to,
                const LinkConditions& conditions);
  void clear_link(const sys::SocketAddress& from, const sys::SocketAddress& to);
  // A one-to-one NAT: datagrams sent from `inside` appear to come from `outside`, and those
  // sent to `outside` arrive at `inside`.
  void translate(const sys::SocketAddress& inside, const sys::SocketAddress& outside);
  // Delays are measured on `clock`, which must outlive the network's work, and delayed
  // datagrams arrive on `executor`.
  void use_clock(boost::asio::any_io_executor executor, base::Clock& clock);
  // Forgets the datagrams still on their way, so that no task of the network is left.
  void discard_in_flight();
  // Makes the socket at `address` refuse sends as full (WouldBlock), or take them again.
  void set_writable(const sys::SocketAddress& address, bool writable);
  // Delivers `data` to `to` as if `from` had sent it, whatever the conditions.
  void inject(const sys::SocketAddress& from, const sys::SocketAddress& to, base::ByteView data);

  // Datagrams sent for which `lose` answers true are lost, as behind a middlebox that passes
  // only some; null passes every one. Applies to every socket's sends, never to injections.
  void set_loss_filter(std::function<bool(const sys::SocketAddress& from,
                                          const sys::SocketAddress& to, base::ByteView data)>
                           lose) {
    lose_ = std::move(lose);
  }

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
  // Delivers at once, or after `delay` on the clock.
  void arrive(const sys::SocketAddress& from, const sys::SocketAddress& to, base::Bytes data,
              std::chrono::nanoseconds delay);
  boost::asio::awaitable<base::Result<void>>
  deliver_in_flight([[maybe_unused]] std::shared_ptr<FakeNetwork> self);

  struct Flight {
    sys::SocketAddress from;
    sys::SocketAddress to;
    base::Bytes data;
  };

  std::map<sys::SocketAddress, Port*> ports_;
  LinkConditions conditions_;
  std::map<std::pair<sys::SocketAddress, sys::SocketAddress>, LinkConditions> links_;
  // NAT mappings, inside to outside and back.
  std::map<sys::SocketAddress, sys::SocketAddress> outside_of_;
  std::map<sys::SocketAddress, sys::SocketAddress> inside_of_;
  base::Clock* clock_ = nullptr;
  std::optional<boost::asio::steady_timer> wake_;
  // Delayed datagrams by arrival time; equal times keep their sending order.
  std::multimap<base::Clock::time_point, Flight> in_flight_;
  bool delivering_ = false;
  std::mt19937_64 random_;
  // A datagram held back for reordering, per destination.
  std::map<sys::SocketAddress, std::pair<sys::SocketAddress, base::Bytes>> held_;
  std::function<void(const sys::SocketAddress&, const sys::SocketAddress&, base::ByteView)>
      observer_;
  std::function<bool(const sys::SocketAddress&, const sys::SocketAddress&, base::ByteView)> lose_;
  std::uint64_t sent_ = 0;
  std::uint64_t delivered_ = 0;
  std::uint64_t dropped_ = 0;
};

} // namespace quorvel::transport::testing
