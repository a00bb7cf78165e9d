#pragma once
// The kernel's TCP answering peers' forwarded TCP conversations, in the namespace the
// platform layer makes for it (sys/flow_namespace.h).
//
// A flow writes its peer's segments into the namespace's device; the kernel answers them as
// the address the peer wanted, and one reader hands each packet that comes out to the flow
// whose destination and source it carries, which sends it to the peer. The connection the
// kernel accepts is given to the flow of its own and peer address; one that no flow waits for
// is reset.

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"
#include "quorvel/base/socket_address.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

namespace quorvel::sys {
struct FlowNamespace;
class TunAdapter;
} // namespace quorvel::sys

namespace quorvel::agent {

class FlowPeerLink;

// A datagram of a packet link carries at most this much of a packet, with its framing.
inline constexpr std::size_t FLOW_DATAGRAM_BYTES = 1344;

class KernelTcp : public std::enable_shared_from_this<KernelTcp> {
public:
  // The kernel's end of a flow and the peer's: the destination the peer addressed, and the
  // peer's source.
  using FlowEnds = std::pair<base::SocketAddress, base::SocketAddress>;
  using Accepted = boost::asio::experimental::concurrent_channel<void(
      boost::system::error_code, std::optional<boost::asio::ip::tcp::socket>)>;

  // Makes the namespace; its waits complete on `executor`. Fails as making the namespace
  // does (kind PermissionDenied for an agent that is not the machine's).
  static base::Result<std::shared_ptr<KernelTcp>> open(boost::asio::any_io_executor executor);
  ~KernelTcp();

  // Reads the device and accepts connections until cancelled; keeps this object alive meanwhile,
  // as its reads and accepts refer to it.
  boost::asio::awaitable<void> run();

  // Where the packets of the flow with `ends` go, and where its connection arrives, until
  // `forget`.
  std::shared_ptr<Accepted> expect(const FlowEnds& ends, std::shared_ptr<FlowPeerLink> link);
  void forget(const FlowEnds& ends);

  // Writes one packet of a peer into the namespace; dropped when the device has no room.
  void write_packet(base::ByteView packet);
  // Writes a batch of them, runs of one conversation's segments merged; what finds no room
  // is dropped, and a packet the device refuses is dropped alone.
  void write_packets(std::span<const base::ByteView> packets);

private:
  struct Expected {
    std::shared_ptr<FlowPeerLink> link;
    std::shared_ptr<Accepted> accepted;
  };

  KernelTcp(boost::asio::any_io_executor executor, sys::FlowNamespace flows);
  boost::asio::awaitable<void> read_device();
  boost::asio::awaitable<void> accept_on(boost::asio::ip::tcp::acceptor& listener);
  std::optional<Expected> expected(const FlowEnds& ends);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<sys::TunAdapter> adapter_;
  boost::asio::ip::tcp::acceptor listener_v4_;
  boost::asio::ip::tcp::acceptor listener_v6_;
  std::mutex mu_;
  std::map<FlowEnds, Expected> expected_; // guarded by mu_
};

} // namespace quorvel::agent
