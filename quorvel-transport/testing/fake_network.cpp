#include "quorvel/transport/testing/fake_network.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>

namespace quorvel::transport::testing {
namespace asio = boost::asio;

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

class FakeSocket final : public PacketSocket {
public:
  FakeSocket(std::shared_ptr<FakeNetwork> network, std::unique_ptr<FakeNetwork::Port> port)
      : network_(std::move(network)), port_(std::move(port)) {
    network_->ports_[port_->address] = port_.get();
  }
  ~FakeSocket() override { close(); }

  sys::SocketAddress local_address() const override { return port_->address; }
  bool supports_segmentation() const override { return false; }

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
  return std::make_unique<FakeSocket>(shared_from_this(),
                                      std::make_unique<Port>(std::move(executor), address));
}

void FakeNetwork::set_writable(const sys::SocketAddress& address, bool writable) {
  auto port = ports_.find(address);
  if (port == ports_.end()) {
    return;
  }
  port->second->writable = writable;
  if (writable) {
    port->second->writable_again.cancel();
  } else {
    // Every wait until then ends only by a cancel.
    port->second->writable_again.expires_at(asio::steady_timer::time_point::max());
  }
}

void FakeNetwork::inject(const sys::SocketAddress& from, const sys::SocketAddress& to,
                         base::ByteView data) {
  deliver(from, to, base::Bytes(data.begin(), data.end()));
}

void FakeNetwork::send(const sys::SocketAddress& from, const sys::SocketAddress& to,
                       base::ByteView data) {
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  if (sent_++ < conditions_.drop_first || chance(random_) < conditions_.drop) {
    ++dropped_;
    return;
  }
  base::Bytes copy(data.begin(), data.end());
  if (chance(random_) < conditions_.duplicate) {
    deliver(from, to, copy);
  }
  auto held = held_.find(to);
  if (held != held_.end()) {
    // The held one goes after this one: the two arrive swapped.
    auto late = std::move(held->second);
    held_.erase(held);
    deliver(from, to, std::move(copy));
    deliver(late.first, to, std::move(late.second));
    return;
  }
  if (chance(random_) < conditions_.reorder) {
    held_[to] = {from, std::move(copy)};
    return;
  }
  deliver(from, to, std::move(copy));
}

void FakeNetwork::deliver(const sys::SocketAddress& from, const sys::SocketAddress& to,
                          base::Bytes data) {
  auto port = ports_.find(to);
  if (port == ports_.end() || port->second->queue.size() >= QUEUE_LIMIT) {
    ++dropped_;
    return;
  }
  if (observer_) {
    observer_(from, to, data);
  }
  port->second->queue.emplace_back(from, std::move(data));
  ++delivered_;
  port->second->ready.cancel();
}

} // namespace quorvel::transport::testing
