/*
 * An in-memory packet network whose sockets can lose, duplicate, reorder, delay and translate
 * datagrams. A socket's send goes through the network's link conditions, then either straight into
 * the receiver's queue or into a map sorted by due time, which one coroutine empties by the given
 * clock. Waiting sockets are woken by cancelling timers that would otherwise never expire. There
 * are no locks, so the network and its sockets must not be used from several threads at once.
 */
#include "quorvel/transport/testing/fake_network.h"

#include "quorvel/base/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cassert>
#include <deque>

namespace quorvel::transport::testing {
namespace asio = boost::asio;

// The state of one bound address. Both timers serve as signals: a waiter sleeps on one, and a
// cancel wakes it to look at the flags and the queue again.
struct FakeNetwork::Port {
  sys::SocketAddress address;
  std::deque<std::pair<sys::SocketAddress, base::Bytes>> queue;
  asio::steady_timer ready;
  bool writable = true;
  asio::steady_timer writable_again;
  bool closed = false;

  Port(asio::any_io_executor executor, sys::SocketAddress at)
      : address(at), ready(executor), writable_again(executor) {}
};

// Owns its port, while the network's table holds a bare pointer to it from construction until
// close() takes it out.
class FakeSocket final : public PacketSocket {
public:
  FakeSocket(std::shared_ptr<FakeNetwork> network, std::unique_ptr<FakeNetwork::Port> port)
      : network_(std::move(network)), port_(std::move(port)) {
    network_->ports_[port_->address] = port_.get();
  }
  ~FakeSocket() override { close(); }

  sys::SocketAddress local_address() const override { return port_->address; }
  bool supports_segmentation() const override { return false; }

  // Takes the whole batch or nothing. Datagrams lost in the network still count as sent, so the
  // sender learns nothing of the loss.
  base::Result<std::size_t> send(std::span<const sys::OutgoingDatagram> batch) override {
    if (port_->closed) {
      return base::Error("the socket is closed", base::ErrorKind::Cancelled);
    }
    if (!port_->writable) {
      return base::Error("the socket is full", base::ErrorKind::WouldBlock);
    }
    for (const sys::OutgoingDatagram& datagram : batch) {
      network_->send(port_->address, datagram.to, datagram.data);
    }
    return batch.size();
  }

  base::Result<void> receive(sys::ReceiveBatch& batch) override {
    if (port_->closed) {
      return base::Error("the socket is closed", base::ErrorKind::Cancelled);
    }
    batch.clear();
    // A datagram that the batch refuses stays at the front of the queue for the next receive.
    while (!port_->queue.empty() &&
           batch.add(port_->queue.front().first, port_->queue.front().second)) {
      port_->queue.pop_front();
    }
    if (batch.datagrams().empty()) {
      return base::Error("nothing to receive", base::ErrorKind::WouldBlock);
    }
    return base::ok();
  }

  asio::awaitable<base::Result<void>> wait_writable() override {
    if (!port_->closed && !port_->writable) {
      (void)co_await port_->writable_again.async_wait(asio::as_tuple(asio::use_awaitable));
      // Cancelled by the waiter (a race it lost), not by a change of the socket.
      if (!port_->closed && !port_->writable) {
        co_return base::Error("waiting was cancelled", base::ErrorKind::Cancelled);
      }
    }
    if (port_->closed) {
      co_return base::Error("the socket is closed", base::ErrorKind::Cancelled);
    }
    co_return base::ok();
  }

  asio::awaitable<base::Result<void>> wait_readable() override {
    if (!port_->closed && port_->queue.empty()) {
      // Setting the expiry also cancels waits already pending on this timer, so a second waiter
      // wakes the first. A wake therefore does not prove that data is there: receive() may still
      // answer WouldBlock.
      port_->ready.expires_at(asio::steady_timer::time_point::max());
      (void)co_await port_->ready.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (port_->closed) {
      co_return base::Error("the socket is closed", base::ErrorKind::Cancelled);
    }
    co_return base::ok();
  }

  void close() override {
    if (port_->closed) {
      return;
    }
    // Set before the cancels, because woken waiters read it to tell closing from other wakes.
    port_->closed = true;
    port_->ready.cancel();
    port_->writable_again.cancel();
    network_->ports_.erase(port_->address);
  }

private:
  std::shared_ptr<FakeNetwork> network_;
  std::unique_ptr<FakeNetwork::Port> port_;
};

std::shared_ptr<FakeNetwork> FakeNetwork::create(std::uint64_t seed) {
  return std::make_shared<FakeNetwork>(Passkey(), seed);
}

std::unique_ptr<PacketSocket> FakeNetwork::bind(asio::any_io_executor executor,
                                                const sys::SocketAddress& address) {
  // The socket shares ownership of the network, so the network stays alive as long as a socket
  // does.
  return std::make_unique<FakeSocket>(shared_from_this(),
                                      std::make_unique<Port>(std::move(executor), address));
}

void FakeNetwork::set_writable(const sys::SocketAddress& address, bool writable) {
  auto port = ports_.find(address);
  if (port == ports_.end()) {
    return;
  }
  // Changed before the cancel below, so that a woken waiter finds the socket writable and does not
  // report a cancelled wait.
  port->second->writable = writable;
  if (writable) {
    port->second->writable_again.cancel();
  } else {
    // Every wait until then ends only by a cancel.
    port->second->writable_again.expires_at(asio::steady_timer::time_point::max());
  }
}

// Goes past loss, link conditions and the sender's translation, so `from` may be any address. The
// destination is still translated, and the queue limit still holds.
void FakeNetwork::inject(const sys::SocketAddress& from, const sys::SocketAddress& to,
                         base::ByteView data) {
  deliver(from, to, base::Bytes(data.begin(), data.end()));
}

// Covers one direction only. Since send() looks links up after translating the sender, `from` must
// be its outside address, while `to` is the address the sender wrote.
void FakeNetwork::set_link(const sys::SocketAddress& from, const sys::SocketAddress& to,
                           const LinkConditions& conditions) {
  links_[{from, to}] = conditions;
}

void FakeNetwork::clear_link(const sys::SocketAddress& from, const sys::SocketAddress& to) {
  links_.erase({from, to});
}

// Datagrams from `inside` then appear to come from `outside`, and those sent to `outside` reach
// the socket at `inside`. The inside address itself stays reachable directly.
void FakeNetwork::translate(const sys::SocketAddress& inside, const sys::SocketAddress& outside) {
  outside_of_[inside] = outside;
  inside_of_[outside] = inside;
}

// Needed before a link with a delay is used. Only a pointer is kept, so the clock must outlive its
// use here.
void FakeNetwork::use_clock(asio::any_io_executor executor, base::Clock& clock) {
  clock_ = &clock;
  wake_.emplace(std::move(executor));
}

void FakeNetwork::discard_in_flight() {
  in_flight_.clear();
  if (wake_) {
    // Wakes the delivery coroutine, which finds the map empty and ends. A datagram held back for
    // reordering is not touched.
    wake_->cancel();
  }
}

void FakeNetwork::send(const sys::SocketAddress& sender, const sys::SocketAddress& to,
                       base::ByteView data) {
  auto mapped = outside_of_.find(sender);
  const sys::SocketAddress& from = mapped == outside_of_.end() ? sender : mapped->second;
  // Asked first, with the translated sender. What is lost here does not count toward drop_first
  // and draws no random number.
  if (lose_ && lose_(from, to, data)) {
    ++dropped_;
    return;
  }
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  auto link = links_.find({from, to});
  // True when the pair has no link of its own, so that the network-wide conditions apply.
  const bool own = link == links_.end();
  const LinkConditions& conditions = own ? conditions_ : link->second;
  // The counter rises for every datagram that gets here, but only those without their own link are
  // dropped by it. With drop_first 2, a datagram on a set link that comes first uses up one place,
  // and only the next one is dropped.
  bool dropped_first = sent_++ < conditions_.drop_first && own;
  if (dropped_first || chance(random_) < conditions.drop) {
    ++dropped_;
    return;
  }
  base::Bytes copy(data.begin(), data.end());
  // The copy arrives now while the original goes on below, where it may still be held back.
  if (chance(random_) < conditions.duplicate) {
    arrive(from, to, copy, conditions.delay);
  }
  // Held per destination, so a datagram from any sender releases it. If B follows a held A, B
  // arrives first and then A, both with the delay of B's link. Without a later datagram to that
  // address, A stays held.
  auto held = held_.find(to);
  if (held != held_.end()) {
    // The held one goes after this one: the two arrive swapped.
    auto late = std::move(held->second);
    held_.erase(held);
    arrive(from, to, std::move(copy), conditions.delay);
    arrive(late.first, to, std::move(late.second), conditions.delay);
    return;
  }
  if (chance(random_) < conditions.reorder) {
    held_[to] = {from, std::move(copy)};
    return;
  }
  arrive(from, to, std::move(copy), conditions.delay);
}

void FakeNetwork::arrive(const sys::SocketAddress& from, const sys::SocketAddress& to,
                         base::Bytes data, std::chrono::nanoseconds delay) {
  if (delay.count() == 0) {
    // Without a delay the datagram is in the receiver's queue before send() returns.
    deliver(from, to, std::move(data));
    return;
  }
  assert(clock_ != nullptr && "a delayed link needs the network's clock");
  base::Clock::time_point due =
      clock_->now() + std::chrono::duration_cast<base::Clock::duration>(delay);
  // Worked out before the insert, which may change the first entry.
  bool earliest = in_flight_.empty() || due < in_flight_.begin()->first;
  in_flight_.emplace(due, Flight{from, to, std::move(data)});
  if (!delivering_) {
    delivering_ = true;
    // Started on demand and ended once nothing is in flight. The shared pointer passed in keeps
    // the network alive while it runs.
    base::spawn(wake_->get_executor(), "fake network deliveries",
                deliver_in_flight(shared_from_this()), [](base::Result<void>) {});
  } else if (earliest) {
    // The coroutine sleeps until the former first due time, so only an earlier datagram has to
    // wake it.
    wake_->cancel();
  }
}

asio::awaitable<base::Result<void>>
FakeNetwork::deliver_in_flight([[maybe_unused]] std::shared_ptr<FakeNetwork> self) {
  using namespace asio::experimental::awaitable_operators;
  while (!in_flight_.empty()) {
    base::Clock::time_point due = in_flight_.begin()->first;
    // This timer ends only by a cancel; otherwise the clock decides. After either, the loop reads
    // the map afresh, so both kinds of wake are handled alike.
    wake_->expires_at(asio::steady_timer::time_point::max());
    (void)co_await (clock_->wait_until(due) ||
                    wake_->async_wait(asio::as_tuple(asio::use_awaitable)));
    base::Clock::time_point now = clock_->now();
    // Delivers everything due by now, earliest first: with due times of 5, 8 and 12 ms and a clock
    // at 10 ms, the first two go and the loop waits again for the third.
    while (!in_flight_.empty() && in_flight_.begin()->first <= now) {
      Flight flight = std::move(in_flight_.begin()->second);
      // Taken out before the delivery, so the map is already consistent when the observer runs.
      in_flight_.erase(in_flight_.begin());
      deliver(flight.from, flight.to, std::move(flight.data));
    }
  }
  delivering_ = false;
  co_return base::ok();
}

void FakeNetwork::deliver(const sys::SocketAddress& from, const sys::SocketAddress& destination,
                          base::Bytes data) {
  auto mapped = inside_of_.find(destination);
  const sys::SocketAddress& to = mapped == inside_of_.end() ? destination : mapped->second;
  auto port = ports_.find(to);
  // An address without a socket and a full queue both count as a drop, and the observer does not
  // see the datagram.
  if (port == ports_.end() || port->second->queue.size() >= QUEUE_LIMIT) {
    ++dropped_;
    return;
  }
  if (observer_) {
    observer_(from, to, data);
  }
  port->second->queue.emplace_back(from, std::move(data));
  ++delivered_;
  // Comes after the push, so that the woken reader finds the datagram in the queue.
  port->second->ready.cancel();
}

} // namespace quorvel::transport::testing
