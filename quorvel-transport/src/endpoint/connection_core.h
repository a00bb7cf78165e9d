#pragma once
// One QUIC connection: the QUIC library's state, its TLS session, its streams and the way
// selector below it. Lives on the endpoint's strand; only the set-once fields marked below
// are read from other threads, and only the datagrams offered (guarded by their mutex) are
// written from them.
//
// States:
//
//   Handshaking --handshake done--> Established
//        |                               |
//        +--- we close / we fail ------->+--> Closing  (our CONNECTION_CLOSE sent; we answer
//        |                               |              late packets with it for 3 PTO)
//        +--- the peer closes ---------->+--> Draining (we stay silent for 3 PTO)
//        |                               |
//        +--- idle timeout, or the endpoint closes --> Closed <-- Closing, Draining
//
// Closed is terminal: the QUIC state is freed, every pending operation has failed, and the
// endpoint forgets the connection ids.

#include "endpoint/deadline_heap.h"
#include "endpoint/packed_datagrams.h"
#include "endpoint/stream_core.h"
#include "handshake/packet_protection.h"
#include "handshake/tls_session.h"
#include "operations/parked_op.h"
#include "paths/way.h"

#include "quorvel/transport/endpoint/connection.h"
#include "quorvel/transport/endpoint/endpoint.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/log.h"
#include "quorvel/base/ring_queue.h"

#include <ngtcp2/ngtcp2.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvel::transport::detail {

class EndpointCore;

// The unit in which processors share memory: two fields that different threads write often
// belong on different lines.
inline constexpr std::size_t CACHE_LINE_BYTES = 64;

enum class StreamKind { Bidi, Uni };

using StreamHandler =
    asio::any_completion_handler<void(boost::system::error_code, std::shared_ptr<StreamCore>)>;
using DatagramsHandler = asio::any_completion_handler<void(boost::system::error_code, DatagramRun)>;
using DoneHandler = asio::any_completion_handler<void(boost::system::error_code)>;

// What the endpoint should do with a connection after feeding it a packet.
enum class PacketOutcome {
  Accepted,
  // The server cannot continue this handshake: answer with a Retry and forget it.
  SendRetry,
  // Forget the connection without a word.
  Drop,
};

class ConnectionCore final : public std::enable_shared_from_this<ConnectionCore>,
                             private TlsSessionHost {
public:
  enum class State { Handshaking, Established, Closing, Draining, Closed };

  // Connection ids we choose are all this long, so short headers can be routed.
  static constexpr std::size_t CID_BYTES = 16;

  // A connection that dials `peer` on `ways`, offering `protocols`, with its own `settings`.
  static base::Result<std::shared_ptr<ConnectionCore>>
  dial(std::shared_ptr<EndpointCore> endpoint, const EndpointId& peer, std::vector<Way> ways,
       const std::vector<std::string>& protocols, const ConnectionSettings& settings);
  // A connection answering the Initial packet `header` that came by `way`. After a Retry,
  // `original_dcid` is the id the client first used (from its token).
  static base::Result<std::shared_ptr<ConnectionCore>>
  answer(std::shared_ptr<EndpointCore> endpoint, const ngtcp2_pkt_hd& header, const Way& way,
         std::optional<ngtcp2_cid> original_dcid);

  ConnectionCore(std::shared_ptr<EndpointCore> endpoint, Side side, WaySelector ways);
  ~ConnectionCore();
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

  State state() const { return state_; }
  bool is_closed() const { return state_ == State::Closed; }
  Side side() const { return side_; }
  EndpointCore& endpoint() const { return *endpoint_; }

  // Packet path. The caller holds a reference to the connection for the call: a packet may
  // close it, and the endpoint may let go of it meanwhile.
  PacketOutcome on_packet(const Way& way, base::ByteView packet);
  // Writes what the connection has to send into the endpoint's batch; returns false when
  // the batch filled up first.
  bool write();
  // The connection's deadline came.
  void on_timer();
  std::optional<base::Clock::time_point> deadline() const { return deadline_; }
  // The endpoint took the deadline out of its table.
  void forget_deadline() { deadline_.reset(); }
  // The connection's place in the endpoint's table of deadlines.
  std::size_t deadline_slot = DEADLINE_NO_SLOT;

  // Application operations, on the strand.
  void start_established(DoneHandler handler);
  void start_open_stream(StreamKind kind, StreamHandler handler);
  void start_accept_stream(StreamKind kind, StreamHandler handler);
  // Completes with the queued datagrams, oldest first and at most `most` (at least 1), or
  // waits for the next one.
  void start_read_datagrams(std::size_t most, DatagramsHandler handler);
  void start_closed(DoneHandler handler);
  // From any thread: adds datagrams to those offered for the strand, in their order. True when
  // they are the first since the strand last took them, so that the caller posts the one turn
  // that takes them all; those that find as many waiting as the queue holds are dropped and
  // counted.
  bool offer_datagrams(std::span<const DatagramParts> datagrams);
  // On the strand: the offered datagrams join the queue of those to send, in their order.
  void queue_offered_datagrams();
  // On the strand, after a batch of received packets: the parked reader takes the datagrams
  // that the batch brought.
  void hand_datagrams_to_reader();
  void close(std::uint64_t code, std::string reason);
  // The endpoint closes: send our close at once (again, when closing already) and end
  // without the closing period.
  void close_for_endpoint();
  // Refuses a connection that the application never took, as one over the endpoint's
  // backlog is (CONNECTION_REFUSED), with the endpoint's reason.
  void refuse_unaccepted() { refuse(); }
  void on_last_handle_dropped();
  // Forgets the connection without a packet (a Retry answered it, or it is not acceptable).
  void abandon();
  ConnectionStats stats() const;
  bool uses_sender(const WaySender& sender) const;
  void initiate_key_update();
  void raise_peer_bidi_streams(std::uint64_t limit);
  void keep_alive(std::chrono::milliseconds every);

  // Probes from the peer, opened by the endpoint with `probe_keys()`.
  // The peer pinged us on `way`: a way to try in turn.
  void on_peer_ping(const Way& way);
  // True when it answered a ping of this connection.
  bool on_pong(const Way& way, const Pong& pong);
  void on_call_me(const CallMe& call);
  // The endpoint's own addresses changed: a connection through a relay that has no direct
  // way tells the peer again where to ping.
  void on_own_addresses_changed();
  // The computer's network changed: every way is pinged now.
  void probe_again();
  // Null until the handshake has shown who the peer is.
  const ProbeKeys* probe_keys() const { return probe_keys_.get(); }
  // The same, for another connection to the peer to hold too.
  const std::shared_ptr<const ProbeKeys>& shared_probe_keys() const { return probe_keys_; }

  // For the endpoint: whether the connection waits in its list of writers.
  bool in_write_list = false;

  // For streams.
  ngtcp2_conn* quic() const { return conn_; }
  void wants_to_send(StreamCore& stream);
  // A stream whose parked read or write can go on. It is filled at the connection's next
  // write, after the rest of the received batch: the data and acknowledgements of a whole
  // batch then complete one operation, where each packet (or each acknowledged frame) would
  // complete one.
  void refill_later(StreamCore& stream);
  void schedule_write();
  boost::asio::any_io_executor strand() const;
  boost::system::error_code lost_error() const;
  // Kind ConnectionReset, with the close reason as the text.
  base::Error close_error() const;

  // Set once, before the connection is handed to the application; read from any thread.
  const EndpointId& remote_id() const { return remote_id_; }
  const std::string& protocol() const { return protocol_; }
  const HandshakeInfo& handshake() const { return handshake_; }
  const sys::SocketAddress& first_remote() const { return first_remote_; }
  // An answering connection whose client came back with our Retry's token.
  bool address_proven() const { return address_proven_; }
  std::size_t max_datagram_size() const { return max_datagram_size_; }
  // Any thread.
  void set_datagram_queue(std::size_t datagrams) { datagram_queue_ = datagrams; }
  base::Result<base::Bytes> export_keying_material(std::string_view label, base::ByteView context,
                                                   std::size_t length) const;
  // Guarded by its own mutex: set once at the end, read from anywhere.
  std::optional<CloseReason> close_reason() const;
  // Whether the close reason is set; any thread, without a lock.
  bool has_close_reason() const { return close_reason_set_.load(std::memory_order_acquire); }

  // The QUIC library's callbacks, for the registration in connection_core.cpp.
  struct Callbacks;

private:
  base::Result<void> init_tls(const EndpointId* peer, const std::vector<std::string>& protocols);
  static ngtcp2_settings make_settings(const EndpointCore& endpoint, base::Clock::time_point now);
  static ngtcp2_transport_params make_params(const EndpointCore& endpoint,
                                             const ConnectionSettings& own);
  static ngtcp2_callbacks make_callbacks(Side side);

  // TlsSessionHost.
  int on_handshake_message(CryptoLevel level, base::ByteView message) override;
  int on_traffic_secret(CryptoLevel level, KeyUse use, const CipherSuite& suite,
                        base::ByteView secret) override;
  ngtcp2_ssize encode_transport_params(std::span<std::uint8_t> out) override;
  int on_peer_transport_params(base::ByteView encoded) override;

  int on_crypto_data(ngtcp2_crypto_level level, base::ByteView data);
  void on_handshake_completed();
  void on_stream_open(std::int64_t id);
  // A stream of the peer's closed: its place is held, or offered with those held.
  void on_peer_stream_closed(StreamKind kind);
  // Offers the held places of `kind` when the peer has half its window or less left, or
  // with `at_once`.
  void offer_peer_stream_places(StreamKind kind, bool at_once);
  std::shared_ptr<StreamCore> add_stream(std::int64_t id);
  void on_datagram(base::ByteView payload);
  // The oldest datagrams received, at most `most` (at least 1).
  DatagramRun take_datagrams(std::size_t most);

  // Ends the connection on a library error, sending the matching CONNECTION_CLOSE.
  void fail(int liberr, std::string text);
  void enter_closing(CloseReason reason);
  void refuse();
  void retry_opens();
  // The packet just read was a bare PING: its acknowledgement waits for a packet of ours when
  // that loses nothing (BARE_PING_ACK_HOLD in connection_core.cpp).
  void hold_bare_ping_ack();
  void enter_draining(CloseReason reason);
  void finish_closed(CloseReason reason);
  void set_close_reason(CloseReason reason);
  void fail_pending_operations();
  void transition_to(State next);
  // `quic_expiry`: the QUIC library's expiry when the caller read it already, else it is read.
  void update_deadline(std::optional<ngtcp2_tstamp> quic_expiry = std::nullopt);
  // Pings the ways that are due and moves to a better way when one answers.
  void run_probes(base::Clock::time_point now);
  void send_probe(const Way& way, const ProbeMessage& message);
  // Tells the peer through a relay way (when the connection has one) the endpoint's own UDP
  // addresses, so that both ends ping each other's and open the NATs between them.
  void send_call_me();
  void on_ways_changed(bool selected_changed);
  bool write_packets();
  // Runs the QUIC library's timers that are due at `now`; false when that ended the connection.
  bool handle_quic_expiry(ngtcp2_tstamp now);
  bool write_close_packet(const ngtcp2_connection_close_error& error);
  void commit_packet(std::span<std::uint8_t> packet, std::size_t length);

  std::shared_ptr<EndpointCore> endpoint_;
  Side side_;
  WaySelector ways_;
  base::log::Logger log_;
  ngtcp2_conn* conn_ = nullptr;
  std::unique_ptr<TlsSession> tls_;
  // The one path the QUIC library sees for this connection.
  ngtcp2_sockaddr_in6 path_local_{};
  ngtcp2_sockaddr_in6 path_remote_{};
  ngtcp2_path path_{};
  State state_ = State::Handshaking;
  bool handshake_reported_ = false;
  // Set by the callbacks of a frame, so the packet being read decrypted.
  bool packet_authenticated_ = false;
  // The peer raised our stream limit; waiting opens try again after the packet.
  bool opens_may_proceed_ = false;
  // The bidirectional streams the peer may keep open at once; none until the first raise:
  // what the endpoint's settings offered.
  std::optional<std::uint64_t> peer_bidi_streams_;
  // The peer's streams of one kind. QUIC counts every stream the peer may ever open, so each
  // of its streams that closes raises that count by one. A raise sent at once would take a
  // packet of its own for every request and answer: the stream closes when the peer
  // acknowledges the answer, and then there is nothing else to send. The places freed are
  // held until the next packet with stream data, for PEER_PLACES_HOLD or PEER_PLACES_LONG_HOLD
  // at most, or go at once when the peer has half its window or less left.
  struct PeerStreamPlaces {
    // The count the QUIC library offers the peer.
    std::uint64_t offered = 0;
    // One past the highest stream of the peer's so far.
    std::uint64_t opened = 0;
    // Freed, not offered yet.
    std::uint64_t held = 0;
  };
  PeerStreamPlaces peer_bidi_places_;
  PeerStreamPlaces peer_uni_places_;
  // When the held places go without stream data to ride on; none while none are held.
  std::optional<base::Clock::time_point> places_due_;
  // Until when the acknowledgement of a packet that opened a stream of the peer's waits for
  // the answer to ride on (ANSWER_ACK_HOLD in connection_core.cpp), or that of a bare PING for
  // any packet of ours (BARE_PING_ACK_HOLD); none when no wait.
  std::optional<base::Clock::time_point> ack_hold_until_;
  // The start of the library's congestion recovery when a bare PING last came, which moves
  // when the library declares a packet lost.
  ngtcp2_tstamp recovery_seen_ = UINT64_MAX;
  // The backlog had no room when the handshake completed; refused after the packet.
  bool refused_ = false;
  std::optional<base::Clock::time_point> deadline_;
  // The QUIC library's expiry as `update_deadline` last took it, which follows every call into
  // the library (without the pacing time after a write that left nothing to send): a timer
  // tells from it whether the library's timers are due without asking again, as asking walks
  // all of them.
  ngtcp2_tstamp quic_expiry_ = UINT64_MAX;
  std::optional<base::Clock::time_point> close_deadline_;
  // Set when the handshake completed; shared with the endpoint's other connections to the
  // same peer, which all live on the endpoint's strand.
  std::shared_ptr<const ProbeKeys> probe_keys_;
  // The first call-me goes out with the next write.
  bool call_me_due_ = false;
  // Our CONNECTION_CLOSE, repeated for late packets while closing.
  base::Bytes close_packet_;
  std::uint64_t packets_while_closing_ = 0;
  // The client's original destination id, routed until the handshake ends.
  std::optional<ngtcp2_cid> initial_dcid_;
  std::vector<ngtcp2_cid> routed_cids_;

  // Set once (see above).
  EndpointId remote_id_;
  std::string protocol_;
  HandshakeInfo handshake_;
  sys::SocketAddress first_remote_;
  bool address_proven_ = false;
  std::size_t max_datagram_size_ = 0;
  mutable std::mutex close_mu_;
  std::optional<CloseReason> close_reason_; // guarded by close_mu_
  // Set once, after `close_reason_`: the check of every datagram sent takes no lock.
  std::atomic<bool> close_reason_set_{false};

  // Streams and queues.
  std::unordered_map<std::int64_t, std::shared_ptr<StreamCore>> streams_;
  base::RingQueue<std::shared_ptr<StreamCore>> send_queue_;
  std::vector<std::shared_ptr<StreamCore>> refills_;
  base::RingQueue<std::shared_ptr<StreamCore>> incoming_bidi_;
  base::RingQueue<std::shared_ptr<StreamCore>> incoming_uni_;
  ParkedQueue<void(boost::system::error_code, std::shared_ptr<StreamCore>)> accept_bidi_;
  ParkedQueue<void(boost::system::error_code, std::shared_ptr<StreamCore>)> accept_uni_;
  ParkedQueue<void(boost::system::error_code, std::shared_ptr<StreamCore>)> open_bidi_;
  ParkedQueue<void(boost::system::error_code, std::shared_ptr<StreamCore>)> open_uni_;
  ParkedQueue<void(boost::system::error_code)> established_waiters_;
  ParkedQueue<void(boost::system::error_code)> closed_waiters_;
  PackedDatagrams datagrams_in_;
  DatagramsToSend datagrams_out_;
  ParkedOp<void(boost::system::error_code, DatagramRun)> datagram_read_;
  // What the parked reader takes at most, and whether the endpoint will hand it what a
  // receive batch brings.
  std::size_t datagram_read_most_ = 1;
  bool reader_due_ = false;
  std::uint64_t datagrams_dropped_ = 0;
  // Datagrams queued in each direction; read on the strand and by offering threads.
  std::atomic<std::size_t> datagram_queue_;
  // Datagrams that any thread offered and the strand has not taken yet: one turn of the
  // strand takes all that came meanwhile, where a turn each would wake a thread each. The
  // offering threads write these with every packet, so they have cache lines of their own:
  // the strand's fields beside them would otherwise move between processors with each write.
  alignas(CACHE_LINE_BYTES) mutable std::mutex offered_mu_;
  PackedDatagrams offered_;           // guarded by offered_mu_
  std::uint64_t offered_dropped_ = 0; // guarded by offered_mu_

  // Counters of UDP payloads, over every way.
  alignas(CACHE_LINE_BYTES) std::uint64_t tx_bytes_ = 0;
  std::uint64_t rx_bytes_ = 0;
  std::uint64_t tx_packets_ = 0;
  std::uint64_t rx_packets_ = 0;
};

// The application's share of a connection: when the last handle goes, the connection closes.
class ConnectionRef {
public:
  explicit ConnectionRef(std::shared_ptr<ConnectionCore> core) : core_(std::move(core)) {}
  ~ConnectionRef();
  ConnectionRef(const ConnectionRef&) = delete;
  ConnectionRef& operator=(const ConnectionRef&) = delete;

  ConnectionCore& core() const { return *core_; }
  const std::shared_ptr<ConnectionCore>& shared_core() const { return core_; }

private:
  std::shared_ptr<ConnectionCore> core_;
};

} // namespace quorvel::transport::detail
