#pragma once
// UDP sockets for the packet path of the QUIC transport.
//
// A socket is bound to one local address and used without blocking: `send` hands a batch of
// datagrams to the kernel in one call and `receive` takes a batch out, each reporting
// `WouldBlock` when the kernel can take or give nothing now; `wait_writable` and
// `wait_readable` park the caller on the socket's executor until that changes. Where the
// kernel can, one send carries many equal-size datagrams that the kernel cuts up
// (segmentation offload), and one received entry may hold many datagrams from one sender
// that the kernel glued together (receive offload); both are reported by `segment_size`.

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"
#include "quorvel/base/socket_address.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quorvel::sys {

// The socket layer's names for base's address types; it turns them into the kernel's form at
// its edge.
using base::IpAddress;
using base::IpFamily;
using base::SocketAddress;

struct UdpSocketOptions {
  // Kernel buffer sizes asked for; the kernel may grant less (more as root).
  std::size_t receive_buffer_bytes = 8 << 20;
  std::size_t send_buffer_bytes = 8 << 20;
};

// One entry of a send batch. With `segment_size` non-zero and below the data's size, the
// kernel sends the data as datagrams of `segment_size` bytes, the last one possibly shorter;
// that needs `supports_segmentation()` and at most `MAX_SEGMENTS` pieces.
struct OutgoingDatagram {
  SocketAddress to;
  base::ByteView data;
  std::uint16_t segment_size = 0;
};

// A received entry: datagrams from `from`, each `segment_size` bytes except possibly the
// last (one datagram when `segment_size` equals the size of `data`).
struct ReceivedDatagram {
  SocketAddress from;
  base::ByteView data;
  std::size_t segment_size = 0;
};

// Memory for one receive call; reused from call to call. `datagrams()` points into it and
// stays valid until the next `receive` with this batch.
class ReceiveBatch {
public:
  // `slots` entries of `slot_bytes` each; a slot must hold a whole coalesced entry (64 KiB)
  // or datagrams that do not fit are cut and dropped.
  explicit ReceiveBatch(std::size_t slots = 16, std::size_t slot_bytes = 65535);
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;
  ~ReceiveBatch();

  std::span<const ReceivedDatagram> datagrams() const { return {received_.data(), count_}; }

  // For sockets that are not the kernel's (test fakes): empties the batch, then copies one
  // datagram in per call; false when the batch is full or the datagram does not fit a slot.
  void clear() { count_ = 0; }
  bool add(const SocketAddress& from, base::ByteView data);

  struct Native;

private:
  friend class UdpSocket;
  std::unique_ptr<std::uint8_t[]> memory_;
  std::size_t slot_bytes_;
  std::vector<ReceivedDatagram> received_;
  std::size_t count_ = 0;
  std::unique_ptr<Native> native_;
};

class UdpSocket {
public:
  // Most segments the kernel cuts one send into.
  static constexpr std::size_t MAX_SEGMENTS = 64;

  // Opens a non-blocking socket bound to `local` (port 0: any free port). IPv6 sockets take
  // IPv6 only, so an endpoint binds one socket per family. Fails with the system's kind
  // (AlreadyExists for an address in use, PermissionDenied, InvalidInput).
  static base::Result<UdpSocket> bind(boost::asio::any_io_executor executor,
                                      const SocketAddress& local,
                                      const UdpSocketOptions& options = {});

  UdpSocket(UdpSocket&&) noexcept;
  UdpSocket& operator=(UdpSocket&&) noexcept;
  ~UdpSocket();

  // The bound address, with the port the kernel chose.
  const SocketAddress& local_address() const;
  bool supports_segmentation() const;
  bool coalesces_receives() const;

  // Sends datagrams from the front of `batch` and returns how many entries went out (at
  // least one). Kind WouldBlock when the kernel takes none now. Another failure concerns the
  // first entry alone (unreachable network, a firewall's refusal, too large): the caller
  // drops it and goes on with the rest. Kind Unsupported when the device refused a
  // segmented first entry: segmentation is off for this socket from then on, and the caller
  // sends that entry again as single datagrams.
  base::Result<std::size_t> send(std::span<const OutgoingDatagram> batch);

  // Fills `batch` with what the kernel holds, at least one entry. Kind WouldBlock when
  // nothing is waiting.
  base::Result<void> receive(ReceiveBatch& batch);

  // Complete when the socket can take a send / has something to receive; kind Cancelled
  // when the wait was cancelled or the socket closed.
  boost::asio::awaitable<base::Result<void>> wait_writable();
  boost::asio::awaitable<base::Result<void>> wait_readable();

  // Ends pending waits with Cancelled and releases the socket. Safe to call twice.
  void close();

  struct Impl;

private:
  explicit UdpSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

} // namespace quorvel::sys
