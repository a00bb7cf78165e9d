#pragma once
// A connection to a relay: sends packets to endpoint ids through it and receives the
// packets sent to this endpoint's id.
//
// `connect` resolves the relay's host through the given resolver, opens TCP (and TLS for an
// https URL) to it, asks for the relay protocol with an HTTP/1.1 upgrade (the access key, if
// any, as `Authorization: Bearer <key>`), and proves the endpoint's id by signing the
// relay's challenge. Then packets flow until either side closes: `send` queues a packet
// without waiting (a full queue refuses it), `receive` gives the next packet or peer-gone
// notice. Keep-alives go both ways while the session is quiet, and a relay that stays silent
// for several keep-alive intervals ends the session.
//
// The client's tasks run on the executor `base::task_executor` makes of the one given to
// `connect`: a strand of it, or the loop itself when one thread runs it. Every member may be
// called from any thread. One task at a time may wait in `receive`.

#include "quorvel/transport/addresses/relay_url.h"
#include "quorvel/transport/dns/resolver.h"
#include "quorvel/transport/keys/secret_key.h"
#include "quorvel/transport/relay/relay_frames.h"
#include "quorvel/transport/relay/relay_tls.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/socket_address.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace quorvel::transport {

namespace detail {
class RelayClientCore;
}

// Takes the packets a client reads, in place of `receive`: each goes to it as it is read,
// on the client's strand, with its bytes valid during the call only; `end_of_read` follows
// the packets of one read from the relay, in the same turn of the strand: before the client
// waits for anything or stops reading. An owner that shares the client's strand (it gives
// `connect` its own strand) handles them in place, as a socket's batch. PeerGone notices
// still come through `receive`.
class RelayPacketSink {
public:
  virtual ~RelayPacketSink() = default;
  virtual void on_packet(const EndpointId& from, base::ByteView packet) = 0;
  virtual void end_of_read() = 0;
};

struct RelayClientConfig {
  std::shared_ptr<Resolver> resolver;
  // Required for an https URL.
  std::shared_ptr<const RelayClientTls> tls;
  // Sent as `Authorization: Bearer <key>`; never logged.
  std::optional<std::string> access_key;
  // Drives every timeout; must outlive the client. Null: the system clock.
  base::Clock* clock = nullptr;
  // From the first name lookup to the relay's ServerInfo.
  std::chrono::milliseconds connect_timeout{10'000};
  // Packets (and their bytes) waiting to be written to the relay before `send` refuses more.
  std::size_t send_queue_frames = 1024;
  std::size_t send_queue_bytes = 2 << 20;
  // Events received but not yet taken by `receive`; past this the client stops reading from
  // the relay (which then drops packets for it at its own queue).
  std::size_t receive_queue = 256;
  // Null: packets come through `receive`.
  std::shared_ptr<RelayPacketSink> packet_sink;
};

// Why a relay refused a device: the reason its access hook gave (or another refusal of the
// relay: a failed proof, too many clients), with the HTTP status when it came as one.
struct RelayRefusal {
  std::string reason;
  // 0 when the refusal came as a Close frame after the upgrade.
  unsigned http_status = 0;
  friend bool operator==(const RelayRefusal&, const RelayRefusal&) = default;
};

// A packet from another endpoint.
struct RelayPacket {
  EndpointId from;
  base::Bytes packet;
};

// An endpoint that has left the relay, or that a packet was sent to while absent.
struct RelayPeerGone {
  EndpointId id;
  PeerGoneReason reason = PeerGoneReason::Disconnected;
};

using RelayEvent = std::variant<RelayPacket, RelayPeerGone>;

// The packets of one entry of a batch `send`: `packets` back to back for `to`, each `segment`
// bytes (0: all of `packets` is one) but the last, as the single `send` takes them. Both are
// borrowed for the call.
struct RelayPacketsOut {
  const EndpointId* to = nullptr;
  base::ByteView packets;
  std::size_t segment = 0;
};

struct RelayClientCounters {
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_received = 0;
  // Refused by `send` because the send queue was full.
  std::uint64_t send_dropped = 0;
};

class RelayClient {
public:
  // Connects as `key`'s endpoint id (the key is used for the proof only, not kept; it must
  // live until the connect completes). Fails
  // with kind ConnectionRefused and a `RelayRefusal` reason when the relay refused (the
  // text is the relay's reason); TimedOut after `connect_timeout`; InvalidInput for an
  // https URL without `tls` or without a resolver; InvalidData when the relay does not
  // speak the protocol; the resolver's, socket's or TLS error otherwise (a certificate that
  // does not verify is ConnectionRefused with OpenSSL's reason). Every error names the
  // relay URL.
  static boost::asio::awaitable<base::Result<std::unique_ptr<RelayClient>>>
  connect(boost::asio::any_io_executor executor, RelayUrl url, const SecretKey& key,
          RelayClientConfig config);
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;
  // Closes the session without waiting.
  ~RelayClient();

  const RelayUrl& url() const;
  const EndpointId& id() const;
  // What the relay told at the start.
  const ServerInfoFrame& server_info() const;
  // The relay's address this session connected to.
  const base::SocketAddress& remote_address() const;

  // Queues `packet` (at most MAX_RELAY_PACKET_LEN bytes) for `to`. Never waits. Fails with
  // kind WouldBlock when the send queue is full (counted; see `wait_writable`),
  // InvalidInput for an oversized packet, ConnectionReset once the session ended.
  base::Result<void> send(const EndpointId& to, base::ByteView packet);
  // Queues the packets that `packets` holds back to back for `to`, each `segment` bytes (at
  // most MAX_RELAY_PACKET_LEN; 0: all of `packets` is one) but the last, which may be
  // shorter: all of them, or none with the failures of `send`.
  base::Result<void> send(const EndpointId& to, base::ByteView packets, std::size_t segment);
  // Queues the entries of `batch` in order as `send` does each; while nothing waits to be
  // written, the frames of all of them go to the relay's socket in one write, and what the
  // socket does not take queues as `send` would queue it. Gives how many entries were taken:
  // all, or those before the first that `send` would refuse, whose failure it returns when
  // that is the first entry.
  base::Result<std::size_t> send(std::span<const RelayPacketsOut> batch);
  // Completes when `send` may take another packet of any size, or packets of a send entry
  // the kernel would cut up (at most sys::UdpSocket::MAX_SEGMENTS of them, in no more bytes
  // than the largest packet); fails with kind ConnectionReset once the session ended.
  boost::asio::awaitable<base::Result<void>> wait_writable();

  // The next event. Fails once the session ended, with kind ConnectionReset (the text says
  // why: closed here, closed by the relay with its reason, the relay fell silent, the stream
  // failed) or InvalidData (the relay broke the protocol); Cancelled when the wait was
  // cancelled.
  boost::asio::awaitable<base::Result<RelayEvent>> receive();
  // The next event if one is waiting, without waiting; nothing otherwise (also once the
  // session ended).
  std::optional<RelayEvent> try_receive();

  // Sends a Ping and completes with the round-trip time when its Pong arrives. Fails with
  // kind ConnectionReset once the session ended, TimedOut after `timeout`.
  boost::asio::awaitable<base::Result<std::chrono::nanoseconds>>
  ping(std::chrono::milliseconds timeout = std::chrono::milliseconds(5'000));

  // Ends the session: a Close frame, then the stream's close. Idempotent.
  void close();
  // Completes when the session has ended, with why. Any number of waiters.
  boost::asio::awaitable<base::Error> closed();
  bool is_closed() const;

  RelayClientCounters counters() const;

  explicit RelayClient(std::shared_ptr<detail::RelayClientCore> core);

private:
  std::shared_ptr<detail::RelayClientCore> core_;
};

} // namespace quorvel::transport
