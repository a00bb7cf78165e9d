#pragma once
// The packet socket an endpoint sends and receives QUIC packets through.
//
// The endpoint binds UDP sockets of the platform layer by default; tests hand it sockets of
// their own (an in-memory pair that drops and reorders by seed) through this interface. All
// calls come from the endpoint's strand; the waits complete on the executor they were
// started from.

#include "quorvel/sys/udp_socket.h"

#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <span>

namespace quorvel::transport {

class PacketSocket {
public:
  virtual ~PacketSocket() = default;

  virtual sys::SocketAddress local_address() const = 0;
  // Whether one send entry may carry many datagrams (`OutgoingDatagram::segment_size`).
  virtual bool supports_segmentation() const = 0;

  // As `sys::UdpSocket::send`: at least one entry sent, or WouldBlock, or a failure of the
  // first entry alone.
  virtual base::Result<std::size_t> send(std::span<const sys::OutgoingDatagram> batch) = 0;
  // As `sys::UdpSocket::receive`: at least one entry, or WouldBlock.
  virtual base::Result<void> receive(sys::ReceiveBatch& batch) = 0;
  virtual boost::asio::awaitable<base::Result<void>> wait_writable() = 0;
  virtual boost::asio::awaitable<base::Result<void>> wait_readable() = 0;
  // Ends pending waits with Cancelled; later calls fail.
  virtual void close() = 0;
};

// A UDP socket of the platform layer bound to `local`, its waits on `executor`.
base::Result<std::unique_ptr<PacketSocket>> bind_udp(boost::asio::any_io_executor executor,
                                                     const sys::SocketAddress& local,
                                                     const sys::UdpSocketOptions& options = {});

} // namespace quorvel::transport
