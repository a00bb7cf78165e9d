#pragma once
// An established QUIC connection to another endpoint.
//
// A `Connection` is a shared handle: copies refer to the same connection, and when the last
// handle (connections, streams and unanswered `Incoming`s all count) goes away, the
// connection closes with code 0. All operations may be called from any executor; the
// connection's state lives on its endpoint's strand.

#include "quorvel/transport/addresses/relay_url.h"
#include "quorvel/transport/endpoint/stream.h"
#include "quorvel/transport/handshake/handshake_info.h"
#include "quorvel/transport/keys/secret_key.h"
#include "quorvel/transport/paths/path_stats.h"

#include "quorvel/sys/udp_socket.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::transport {

namespace detail {
class ConnectionRef;
class ConnectionCore;
} // namespace detail

// A datagram to send given as two parts, sent one after the other as one datagram: a header
// and the bytes it goes in front of, say, which the sender need not join first.
struct DatagramParts {
  base::ByteView head;
  base::ByteView body;

  std::size_t size() const { return head.size() + body.size(); }
};

// Why a connection ended.
struct CloseReason {
  enum class Kind {
    // We closed it, with `code` and `reason`.
    Local,
    // The peer's application closed it, with `code` and `reason`.
    ByPeer,
    // The peer's QUIC stack closed it with transport error `code`.
    PeerError,
    // We ended it on a transport or TLS failure; `reason` says which.
    LocalError,
    // Nothing was heard from the peer for the idle timeout.
    IdleTimeout,
    // The handshake did not complete within the handshake timeout.
    HandshakeTimeout,
    // The endpoint itself closed.
    EndpointClosed,
  };

  Kind kind = Kind::Local;
  std::uint64_t code = 0;
  std::string reason;

  // One line for people, for example "closed by the other endpoint: unauthorized (code
  // 403)".
  std::string to_string() const;
  friend bool operator==(const CloseReason&, const CloseReason&) = default;
};

struct ConnectionStats {
  // Round-trip estimates of the connection; zero before the first sample.
  std::chrono::nanoseconds smoothed_rtt{0};
  std::chrono::nanoseconds min_rtt{0};
  std::chrono::nanoseconds latest_rtt{0};
  // UDP payload bytes and datagrams, summed over the paths, since the connection began.
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_packets = 0;
  std::uint64_t rx_packets = 0;
  std::uint64_t congestion_window = 0;
  // Datagrams that the connection dropped: received while the queue was full, or queued to
  // send when they no longer fit.
  std::uint64_t datagrams_dropped = 0;
  std::vector<PathStats> paths;

  // The path the connection sends on now; null before the first packet came back from a
  // dialled peer, and after the close.
  const PathStats* current_path() const {
    for (const PathStats& path : paths) {
      if (path.selected) {
        return &path;
      }
    }
    return nullptr;
  }
};

class Connection {
public:
  explicit Connection(std::shared_ptr<detail::ConnectionRef> ref) : ref_(std::move(ref)) {}

  // The peer's key, as its certificate proved it.
  const EndpointId& remote_id() const;
  // The protocol id the handshake chose.
  const std::string& protocol() const;
  const HandshakeInfo& handshake() const;

  // Open a stream, waiting while the peer's stream limit allows none. Fail with kind
  // ConnectionReset once the connection closed (the text is the close reason).
  boost::asio::awaitable<base::Result<BiStream>> open_bi();
  boost::asio::awaitable<base::Result<SendStream>> open_uni();
  // The next stream the peer opened. Fail as above.
  boost::asio::awaitable<base::Result<BiStream>> accept_bi();
  boost::asio::awaitable<base::Result<RecvStream>> accept_uni();
  // Lets the peer keep up to `limit` bidirectional streams open at once from now on, where the
  // endpoint's settings offered `TransportSettings::max_bidi_streams` at the handshake. QUIC
  // never takes streams back: a limit at or below the present one changes nothing, and so does
  // a call after the close.
  void raise_peer_bidi_streams(std::uint64_t limit);
  // Keeps this connection open while it carries nothing, as `TransportSettings::keep_alive`
  // does for every connection of an endpoint: a ping after `every` without a packet from the
  // peer, and after half the idle timeout that the two sides settled on where that comes
  // first. Zero, a call before the connection is established and one after the close change
  // nothing.
  void keep_alive(std::chrono::milliseconds every);

  // Datagrams this connection queues in each direction before more are dropped, from now on,
  // in place of the endpoint's `datagram_queue`: for a protocol whose datagrams come in bursts
  // that the endpoint's other connections never send.
  void set_datagram_queue(std::size_t datagrams);

  // Queues an unreliable datagram. Fails with kind InvalidInput when it is larger than
  // `max_datagram_size()`, Unsupported when the peer takes no datagrams, ConnectionReset
  // after the close. A datagram that finds the queue full is dropped and counted. The queue
  // keeps a copy, among others in blocks of its own: the caller keeps or frees `payload` on its
  // own thread.
  base::Result<void> send_datagram(base::ByteView payload);
  // The same for a run of datagrams, in their order, with one turn of the queue's lock for all:
  // a sender with many at once (a TCP burst that a device read in one go) takes it once, not
  // once per datagram. Fails as `send_datagram` does, queueing none, when one of them would.
  base::Result<void> send_datagrams(std::span<const DatagramParts> datagrams);
  // The next datagram from the peer, in arrival order.
  boost::asio::awaitable<base::Result<base::Bytes>> read_datagram();
  // The datagrams from the peer that wait already, at most `most`, in arrival order; when
  // none waits, the next one. A reader that fell behind catches up in one call, where one
  // call per datagram would take a turn through the executor each.
  boost::asio::awaitable<base::Result<std::vector<base::Bytes>>> read_datagrams(std::size_t most);
  // The largest datagram payload that fits the peer's limit and a full-size packet; 0 when
  // the peer takes none.
  std::size_t max_datagram_size() const;

  // TLS exporter output (RFC 8446, section 7.5); both sides get the same bytes for the same
  // label and context. Fails with kind InvalidInput for a label over 249 bytes.
  base::Result<base::Bytes> export_keying_material(std::string_view label, base::ByteView context,
                                                   std::size_t length) const;

  // Closes with an application error code and a reason for the peer. Pending and later
  // operations fail; unacknowledged stream data is lost. Idempotent.
  void close(std::uint64_t code, std::string_view reason);
  // Completes when the connection has ended, with the reason. Fails with kind Cancelled when
  // the wait was cancelled before.
  boost::asio::awaitable<base::Result<CloseReason>> closed() const;
  // The reason once it has ended, else nothing.
  std::optional<CloseReason> close_reason() const;

  boost::asio::awaitable<ConnectionStats> stats() const;

  // Starts a 1-RTT key update now, so tests can check that traffic continues across it.
  void initiate_key_update_for_test();

  friend bool operator==(const Connection& a, const Connection& b) { return a.ref_ == b.ref_; }

private:
  friend class WeakConnection;
  std::shared_ptr<detail::ConnectionRef> ref_;
};

// A handle that does not keep its connection open, for watchers that must not outlive the
// interest of the connection's users: when the last `Connection` goes away, the connection
// closes as usual and its weak handles see it closed.
class WeakConnection {
public:
  explicit WeakConnection(const Connection& connection);

  // The connection, while a handle still holds it.
  std::optional<Connection> lock() const;
  // Completes when the connection has ended, for any reason including its last handle going
  // away. Fails with kind Cancelled when the wait was cancelled before.
  boost::asio::awaitable<base::Result<CloseReason>> closed() const;
  // The reason once it has ended, else nothing.
  std::optional<CloseReason> close_reason() const;

private:
  std::weak_ptr<detail::ConnectionRef> ref_;
  // Holding the state (not a handle) keeps the connection's close reason readable and leaves
  // its closing to its handles.
  std::shared_ptr<detail::ConnectionCore> core_;
};

} // namespace quorvel::transport
