/*
 * Fits a UDP socket behind the PacketSocket interface. bind_udp opens the socket and moves it into
 * a wrapper whose methods each forward to it, adding no buffering, locking or state of their own,
 * so results and errors reach the caller as the socket gave them.
 */
#include "quorvel/transport/paths/packet_socket.h"

namespace quorvel::transport {
namespace {

class UdpPacketSocket final : public PacketSocket {
public:
  explicit UdpPacketSocket(sys::UdpSocket socket) : socket_(std::move(socket)) {}

  sys::SocketAddress local_address() const override { return socket_.local_address(); }
  bool supports_segmentation() const override { return socket_.supports_segmentation(); }
  base::Result<std::size_t> send(std::span<const sys::OutgoingDatagram> batch) override {
    return socket_.send(batch);
  }
  base::Result<void> receive(sys::ReceiveBatch& batch) override { return socket_.receive(batch); }
  boost::asio::awaitable<base::Result<void>> wait_writable() override {
    return socket_.wait_writable();
  }
  boost::asio::awaitable<base::Result<void>> wait_readable() override {
    return socket_.wait_readable();
  }
  void close() override { socket_.close(); }

private:
  // Held by value, so it lives exactly as long as the wrapper.
  sys::UdpSocket socket_;
};

} // namespace

base::Result<std::unique_ptr<PacketSocket>> bind_udp(boost::asio::any_io_executor executor,
                                                     const sys::SocketAddress& local,
                                                     const sys::UdpSocketOptions& options) {
  auto socket = sys::UdpSocket::bind(std::move(executor), local, options);
  // A failed bind returns before any wrapper is made, so a PacketSocket from here starts out
  // bound.
  if (!socket) {
    return socket.error();
  }
  return std::unique_ptr<PacketSocket>(std::make_unique<UdpPacketSocket>(std::move(*socket)));
}

} // namespace quorvel::transport
