/*
 * Sends and receives UDP datagrams in batches over a non-blocking socket, using the kernel's
 * segmentation and coalescing where it has them. Binding creates the socket, sets its options and
 * probes for both features; send and receive then make one batched system call and report
 * WouldBlock when they cannot proceed, after which the caller awaits the matching wait call and
 * tries again. Received data stays in the memory of the ReceiveBatch, so its entries hold until
 * the batch is filled again or destroyed. The send scratch space is shared by all sends of a
 * socket, so sends must not overlap.
 */
#include "quorvel/sys/udp_socket.h"

#include "quorvel/base/system_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorvel::sys {
namespace asio = boost::asio;

namespace {

// Returns the length that belongs to the family, which the system calls want beside the address.
// An address that is not IPv4 is taken to be IPv6 without a check.
socklen_t to_native(const SocketAddress& address, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (const base::Ipv4Address* v4 = address.ip.v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(address.port);
    std::memcpy(&in->sin_addr, v4->octets.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(address.port);
  in6->sin6_scope_id = address.scope_id;
  std::memcpy(&in6->sin6_addr, address.ip.v6()->octets.data(), 16);
  return sizeof(sockaddr_in6);
}

// The port is turned back into host order. A family other than the two leaves the address as
// default-constructed.
SocketAddress from_native(const sockaddr_storage& in) {
  SocketAddress address;
  if (in.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&in);
    base::Ipv4Address ip;
    std::memcpy(ip.octets.data(), &v4->sin_addr, 4);
    address.ip = ip;
    address.port = ntohs(v4->sin_port);
  } else if (in.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&in);
    base::Ipv6Address ip;
    std::memcpy(ip.octets.data(), &v6->sin6_addr, 16);
    address.ip = ip;
    address.port = ntohs(v6->sin6_port);
    address.scope_id = v6->sin6_scope_id;
  }
  return address;
}

// A larger batch is sent in part: of 100 datagrams, one call of send offers the first 64 to the
// kernel.
constexpr std::size_t MAX_SEND_BATCH = 64;

} // namespace

// The kernel's view of a receive batch: headers, vectors, names and control space per slot.
struct ReceiveBatch::Native {
  std::vector<mmsghdr> headers;
  std::vector<iovec> vectors;
  std::vector<sockaddr_storage> names;
  // Room for one int per slot, the form in which the kernel reports the size of coalesced
  // datagrams.
  std::vector<std::array<char, CMSG_SPACE(sizeof(int))>> controls;
};

ReceiveBatch::ReceiveBatch(std::size_t slots, std::size_t slot_bytes)
    // Left uninitialised: the kernel writes what arrives, and pages no datagram reached are
    // never made resident, which counts with an endpoint per device.
    : memory_(new std::uint8_t[slots * slot_bytes]), slot_bytes_(slot_bytes), received_(slots),
      native_(std::make_unique<Native>()) {
  // All four get one element per slot, since receive uses the same index for each of them.
  native_->headers.resize(slots);
  native_->vectors.resize(slots);
  native_->names.resize(slots);
  native_->controls.resize(slots);
}

// Defined here, where Native is complete, because destroying the unique_ptr needs the full type.
ReceiveBatch::~ReceiveBatch() = default;

// Appends a datagram by copying it into the next slot. It refuses when the slots are used up or
// the data is larger than one, and leaves the batch unchanged then.
bool ReceiveBatch::add(const SocketAddress& from, base::ByteView data) {
  if (count_ == received_.size() || data.size() > slot_bytes_) {
    return false;
  }
  std::uint8_t* slot = memory_.get() + count_ * slot_bytes_;
  // The data pointer of an empty view may be null, which memcpy must not be given even for zero
  // bytes.
  if (!data.empty()) {
    std::memcpy(slot, data.data(), data.size());
  }
  // The segment size equals the length, which marks the entry as a single datagram, as in receive.
  received_[count_++] = ReceivedDatagram{from, {slot, data.size()}, data.size()};
  return true;
}

struct UdpSocket::Impl {
  Impl(asio::any_io_executor executor, int fd) : descriptor(std::move(executor), fd) {}

  asio::posix::stream_descriptor descriptor;
  SocketAddress local;
  // Set by bind if the kernel knows the option, and cleared by send once a device refuses a
  // segmented datagram.
  bool segmentation = false;
  bool coalescing = false;
  // Scratch for send batches, reused.
  std::vector<mmsghdr> headers = std::vector<mmsghdr>(MAX_SEND_BATCH);
  std::vector<iovec> vectors = std::vector<iovec>(MAX_SEND_BATCH);
  std::vector<sockaddr_storage> names = std::vector<sockaddr_storage>(MAX_SEND_BATCH);
  std::vector<std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>> controls =
      std::vector<std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>>(MAX_SEND_BATCH);

  int fd() { return descriptor.native_handle(); }
  asio::awaitable<base::Result<void>> wait(asio::posix::descriptor_base::wait_type type);
  std::size_t fill(std::span<const OutgoingDatagram> batch, bool allow_segments);
};

// Prepares the scratch arrays for sendmmsg and returns how many datagrams went in. The headers
// point into the caller's data and into the scratch itself, so both must stay put until the system
// call returns.
std::size_t UdpSocket::Impl::fill(std::span<const OutgoingDatagram> batch, bool allow_segments) {
  std::size_t count = std::min(batch.size(), MAX_SEND_BATCH);
  for (std::size_t i = 0; i < count; ++i) {
    const OutgoingDatagram& datagram = batch[i];
    mmsghdr& header = headers[i];
    // The scratch is reused, so without this a datagram could inherit the control data, and thus
    // the segment size, of an earlier batch.
    std::memset(&header, 0, sizeof header);
    vectors[i].iov_base = const_cast<std::uint8_t*>(datagram.data.data());
    vectors[i].iov_len = datagram.data.size();
    header.msg_hdr.msg_iov = &vectors[i];
    header.msg_hdr.msg_iovlen = 1;
    header.msg_hdr.msg_name = &names[i];
    header.msg_hdr.msg_namelen = to_native(datagram.to, names[i]);
    // The option is needed only when the data is longer than one segment: 3000 bytes with a
    // segment size of 1200 leave as 1200, 1200 and 600, while 1200 bytes go as a plain datagram.
    if (allow_segments && datagram.segment_size != 0 &&
        datagram.segment_size < datagram.data.size()) {
      header.msg_hdr.msg_control = controls[i].data();
      header.msg_hdr.msg_controllen = controls[i].size();
      cmsghdr* control = CMSG_FIRSTHDR(&header.msg_hdr);
      control->cmsg_level = SOL_UDP;
      control->cmsg_type = UDP_SEGMENT;
      // CMSG_LEN leaves out the padding at the end, which CMSG_SPACE, used for the buffer size
      // above, includes.
      control->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      std::memcpy(CMSG_DATA(control), &datagram.segment_size, sizeof(std::uint16_t));
    }
  }
  return count;
}

asio::awaitable<base::Result<void>>
UdpSocket::Impl::wait(asio::posix::descriptor_base::wait_type type) {
  // Used on both sides of the wait, so that a caller gets the same Cancelled error whether the
  // socket was closed before the wait or during it.
  auto closed = [] {
    return base::Error("the socket is closed", base::ErrorKind::Cancelled);
  };
  if (!descriptor.is_open()) {
    co_return closed();
  }
  // close may run while this is suspended, and the descriptor is looked at again on resuming. The
  // Impl must therefore outlive the wait, though the UdpSocket holding it may be moved.
  auto [code] = co_await descriptor.async_wait(type, asio::as_tuple(asio::use_awaitable));
  if (!descriptor.is_open()) {
    co_return closed();
  }
  if (code) {
    co_return base::error_from_code(code);
  }
  co_return base::ok();
}

UdpSocket::UdpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Moving hands over the pointer to the Impl, so its address does not change. The moved-from socket
// has none left, and of its methods only close checks for that.
UdpSocket::UdpSocket(UdpSocket&&) noexcept = default;
UdpSocket& UdpSocket::operator=(UdpSocket&&) noexcept = default;
UdpSocket::~UdpSocket() = default;

base::Result<UdpSocket> UdpSocket::bind(asio::any_io_executor executor, const SocketAddress& local,
                                        const UdpSocketOptions& options) {
  int family = local.ip.is_v4() ? AF_INET : AF_INET6;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return base::error_from_errno(errno).context("opening a UDP socket");
  }
  // The Impl takes the descriptor before anything else can fail, so each error return below closes
  // the socket through it.
  auto impl = std::make_unique<Impl>(std::move(executor), fd);
  int one = 1;
  // An IPv6 socket then leaves IPv4 traffic alone, and a separate IPv4 socket can bind the same
  // port. The option has to be set before bind.
  if (family == AF_INET6) {
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  // The forcing variants pass the system limit when running as root; otherwise the plain
  // ones give what the limit allows.
  int receive = static_cast<int>(options.receive_buffer_bytes);
  int send = static_cast<int>(options.send_buffer_bytes);
  // The results of the plain variants are ignored: a smaller buffer than asked for is no reason to
  // fail.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receive, sizeof receive) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &send, sizeof send) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send, sizeof send);
  }
  // Don't fragment: QUIC sizes its packets itself and probes the path's limit.
  int pmtu = IP_PMTUDISC_PROBE;
  if (family == AF_INET) {
    (void)::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
  } else {
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtu, sizeof pmtu);
  }

  sockaddr_storage native{};
  socklen_t length = to_native(local, native);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&native), length) != 0) {
    // Kept before the error is built, as that may change errno.
    int code = errno;
    if (code == EADDRINUSE) {
      return base::Error("the address is in use", base::ErrorKind::AlreadyExists)
          .context("binding UDP {}", local.to_string());
    }
    return base::error_from_errno(code).context("binding UDP {}", local.to_string());
  }
  // getsockname reads the length as the room available and overwrites it, so it is set to the full
  // storage again after to_native made it smaller.
  length = sizeof native;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&native), &length) != 0) {
    return base::error_from_errno(errno).context("reading the bound UDP address");
  }
  // Read back from the kernel because a requested port of 0 makes it choose one, which callers
  // learn through local_address.
  impl->local = from_native(native);

  // Probing by setting the options: a kernel without them refuses.
  int segment = 0;
  // The value 0 tests for the option without giving the socket a default segment size; fill sets
  // the size for each datagram that needs one.
  impl->segmentation = ::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment) == 0;
  // Unlike the line above, this also switches the feature on, so from now on one receive slot may
  // hold several datagrams of one sender.
  impl->coalescing = ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
  return UdpSocket(std::move(impl));
}

const SocketAddress& UdpSocket::local_address() const {
  return impl_->local;
}

bool UdpSocket::supports_segmentation() const {
  return impl_->segmentation;
}

bool UdpSocket::coalesces_receives() const {
  return impl_->coalescing;
}

// Returns how many datagrams from the front of the batch the kernel took, which may be fewer than
// given; the caller has to offer the rest again. An empty batch succeeds with 0, even on a closed
// socket.
base::Result<std::size_t> UdpSocket::send(std::span<const OutgoingDatagram> batch) {
  if (batch.empty()) {
    return std::size_t{0};
  }
  if (!impl_->descriptor.is_open()) {
    return base::Error("the socket is closed", base::ErrorKind::Cancelled);
  }
  for (;;) {
    std::size_t count = impl_->fill(batch, impl_->segmentation);
    int sent = ::sendmmsg(impl_->fd(), impl_->headers.data(), static_cast<unsigned>(count), 0);
    if (sent > 0) {
      return static_cast<std::size_t>(sent);
    }
    // sendmmsg reports an error only if the first datagram failed, and a count otherwise. The code
    // thus concerns batch[0], which is why the checks and the message below look at that one.
    int code = errno;
    if (code == EINTR) {
      continue;
    }
    if (code == EAGAIN || code == EWOULDBLOCK) {
      return base::Error("the socket's send buffer is full", base::ErrorKind::WouldBlock);
    }
    // A device without checksum offload refuses segmented sends with EIO; from then on the
    // socket sends each datagram on its own.
    if (code == EIO && impl_->segmentation && batch[0].segment_size != 0 &&
        batch[0].segment_size < batch[0].data.size()) {
      // Nothing of the batch was sent. Clearing the flag makes supports_segmentation return false,
      // and the Unsupported kind tells the caller to split its data before trying again.
      impl_->segmentation = false;
      return base::Error("segmented send refused by the device", base::ErrorKind::Unsupported);
    }
    return base::error_from_errno(code).context("sending to {}", batch[0].to.to_string());
  }
}

// Fills the batch with what is queued, up to one message per slot, and replaces its former
// entries. Success means at least one usable entry.
base::Result<void> UdpSocket::receive(ReceiveBatch& batch) {
  if (!impl_->descriptor.is_open()) {
    return base::Error("the socket is closed", base::ErrorKind::Cancelled);
  }
  ReceiveBatch::Native& native = *batch.native_;
  std::size_t slots = batch.received_.size();
  for (std::size_t i = 0; i < slots; ++i) {
    mmsghdr& header = native.headers[i];
    // recvmmsg overwrites the name and control lengths and the flags with what it found, so they
    // are set up anew for each call.
    std::memset(&header, 0, sizeof header);
    native.vectors[i].iov_base = batch.memory_.get() + i * batch.slot_bytes_;
    native.vectors[i].iov_len = batch.slot_bytes_;
    header.msg_hdr.msg_iov = &native.vectors[i];
    header.msg_hdr.msg_iovlen = 1;
    header.msg_hdr.msg_name = &native.names[i];
    header.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    header.msg_hdr.msg_control = native.controls[i].data();
    header.msg_hdr.msg_controllen = native.controls[i].size();
  }
  // Reset before the system call, so that a failed receive leaves an empty batch instead of the
  // old entries, whose memory may have been reused.
  batch.count_ = 0;
  int got;
  do {
    got = ::recvmmsg(impl_->fd(), native.headers.data(), static_cast<unsigned>(slots), 0, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    int code = errno;
    if (code == EAGAIN || code == EWOULDBLOCK) {
      return base::Error("nothing to receive", base::ErrorKind::WouldBlock);
    }
    return base::error_from_errno(code).context("receiving on {}", impl_->local.to_string());
  }
  for (int i = 0; i < got; ++i) {
    const msghdr& header = native.headers[i].msg_hdr;
    std::size_t length = native.headers[i].msg_len;
    if ((header.msg_flags & MSG_TRUNC) != 0 || length == 0) {
      continue; // cut short by a slot too small, or an empty datagram: nothing usable
    }
    // Without a size from the kernel the message is one datagram, so its segment is its whole
    // length.
    std::size_t segment = length;
    for (cmsghdr* control = CMSG_FIRSTHDR(&header); control != nullptr;
         control = CMSG_NXTHDR(const_cast<msghdr*>(&header), control)) {
      if (control->cmsg_level == SOL_UDP && control->cmsg_type == UDP_GRO) {
        int size = 0;
        // The kernel gives the size of each coalesced datagram but the last, which may be shorter:
        // a length of 3000 with a size of 1200 stands for 1200, 1200 and 600.
        std::memcpy(&size, CMSG_DATA(control), sizeof size);
        if (size > 0) {
          segment = static_cast<std::size_t>(size);
        }
      }
    }
    // Entries are packed while the data stays in its slot. If slot 0 is skipped, entry 0 describes
    // slot 1, so an entry's index must not be used to find its memory.
    ReceivedDatagram& entry = batch.received_[batch.count_++];
    entry.from = from_native(native.names[i]);
    entry.data = {batch.memory_.get() + static_cast<std::size_t>(i) * batch.slot_bytes_, length};
    entry.segment_size = segment;
  }
  // Everything that arrived was skipped. WouldBlock sends the caller back to waiting, which ends
  // at once if more is queued.
  if (batch.count_ == 0) {
    return base::Error("nothing usable received", base::ErrorKind::WouldBlock);
  }
  return base::ok();
}

// Meant for after send reported WouldBlock; readiness is a hint, and the next send may still find
// the buffer full.
asio::awaitable<base::Result<void>> UdpSocket::wait_writable() {
  return impl_->wait(asio::posix::descriptor_base::wait_write);
}

asio::awaitable<base::Result<void>> UdpSocket::wait_readable() {
  return impl_->wait(asio::posix::descriptor_base::wait_read);
}

// Closing cancels pending waits, which then resume and report the socket as closed. A second close
// and one on a moved-from socket do nothing.
void UdpSocket::close() {
  if (impl_ && impl_->descriptor.is_open()) {
    boost::system::error_code ignored;
    impl_->descriptor.close(ignored);
  }
}

} // namespace quorvel::sys
