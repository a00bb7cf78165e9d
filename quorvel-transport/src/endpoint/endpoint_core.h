#pragma once
// The endpoint's state on its strand: sockets, connection ids, the timer of every
// connection, the batch of outgoing packets and the queue of incoming connections.
//
// Work comes in three ways: a receive loop per socket, one timer task that serves the
// earliest connection deadline, and application operations posted to the strand. Each
// marks the connections it touched; `run_writes` then lets them write and sends the batch.
// A sender that cannot take more stops further writes until it is writable again.

#include "buffers/block_buffer.h"
#include "endpoint/connection_core.h"
#include "endpoint/relay_sessions.h"
#include "handshake/handshake_guard.h"
#include "handshake/retry_token.h"
#include "handshake/tls_context.h"
#include "net_report/net_reporter.h"
#include "paths/own_addresses.h"
#include "paths/packet_batch.h"

#include "quorvel/transport/endpoint/endpoint.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvel::transport::detail {

// Connections whose handshake completed wait for `accept` up to this many backlogs: one
// backlog's worth before new handshakes wait, and the handshakes then under way, which the
// guard holds to two backlogs.
inline constexpr std::size_t ACCEPT_QUEUE_BACKLOGS = 3;
// Clients that proved their address wait for a place up to this many backlogs, each with up to
// WAITING_DATAGRAMS datagrams of its first flight (a ClientHello spans a few), and for
// WAITING_LIMIT after their last datagram: a client sends its Initial again within a few
// seconds (1, 2 and 4 s apart) until it gives up, so one silent for longer has given up.
inline constexpr std::size_t WAITING_BACKLOGS = 16;
inline constexpr std::size_t WAITING_DATAGRAMS = 4;
inline constexpr std::chrono::seconds WAITING_LIMIT{5};

// Completes with `asio::error::shut_down` once the endpoint closes, `operation_aborted` when the
// caller cancelled.
using IncomingHandler =
    asio::any_completion_handler<void(boost::system::error_code, std::shared_ptr<ConnectionCore>)>;
// Completes with the address set, or `asio::error::shut_down` once the endpoint closes.
using AddressesHandler =
    asio::any_completion_handler<void(boost::system::error_code, TransportAddresses)>;

class EndpointCore final : public std::enable_shared_from_this<EndpointCore> {
public:
  EndpointCore(asio::any_io_executor strand, SecretKey key, crypto::X25519SecretKey probe_secret,
               EndpointConfig config, std::unique_ptr<TlsContext> tls,
               std::vector<std::unique_ptr<PacketSocket>> sockets);
  ~EndpointCore();

  // Starts the receive loops, the timer task and the relay sessions; on the strand.
  void start();

  const asio::any_io_executor& strand() const { return strand_; }
  base::Clock& clock() const { return *clock_; }
  const EndpointConfig& config() const { return config_; }
  const TransportSettings& settings() const { return config_.transport; }
  const TlsContext& tls() const { return *tls_; }
  const EndpointId& id() const { return id_; }
  const SecretKey& key() const { return key_; }
  // The X25519 form of the endpoint's key, from which each connection derives its probe keys.
  const crypto::X25519SecretKey& probe_secret() const { return probe_secret_; }
  const std::vector<sys::SocketAddress>& local_addresses() const { return local_addresses_; }
  const base::log::Logger& log() const { return log_; }
  bool is_closing() const { return closing_; }
  bool is_closed() const { return closed_.load(); }

  // The sender of direct ways to `remote`: the socket of its address family, or null when
  // none of it is bound.
  WaySender* sender_for(const sys::SocketAddress& remote) const;
  // The relay sessions: the sender of relay ways, and the sessions that are up (for the net
  // report, with a wait for their changes).
  RelaySessions& relays() { return relays_; }
  const RelaySessions& relays() const { return relays_; }
  // A relay session came up or ended, or the relay map changed.
  void on_relay_sessions_changed();
  // The home relay the net report chose, in place of the first relay that is up; none: back
  // to that.
  void set_reported_home_relay(std::optional<RelayUrl> url);
  // The net reports; made in `start`.
  NetReporter& net_reporter() { return *reporter_; }
  // Whether some connection has a way through `sender`.
  bool uses_sender(const WaySender& sender) const;

  // For connections.
  PacketBatch& batch() { return batch_; }
  // Stream buffers' released blocks, shared by the endpoint's connections.
  BlockPool& block_pool() { return block_pool_; }
  void route(const ngtcp2_cid& cid, const std::shared_ptr<ConnectionCore>& connection);
  void unroute(const ngtcp2_cid& cid);
  void schedule(ConnectionCore& connection);
  // Whether the receive loop is feeding a batch to its connections now.
  bool in_receive_batch() const { return in_receive_batch_; }
  // When the packet being fed arrived: for the packets of a receive batch, the time the
  // batch came out of the socket (read once for all of them, and closer to their arrival
  // than the moment each is handled); the clock's time for a packet of its own.
  base::Clock::time_point receive_time() const {
    return in_receive_batch_ ? batch_time_ : clock_->now();
  }
  // The connection's parked reader takes what the batch brought once the batch is over.
  void reader_due(ConnectionCore& connection);
  // The connection's deadline (or that it has none) is new.
  void on_deadline_changed(ConnectionCore& connection);
  // Offers a server connection whose handshake completed to `accept`; false when the queue
  // holds ACCEPT_QUEUE_BACKLOGS backlogs and the connection must be refused.
  bool announce(const std::shared_ptr<ConnectionCore>& connection);
  void forget(ConnectionCore& connection);
  // The probe keys for `peer`: those that a connection to it holds already, else derived
  // anew. A device keeps several connections to one peer (a control plane's services), and
  // each pair of expanded keys is some 2 KiB. Fails as `ProbeKeys::derive` does.
  base::Result<std::shared_ptr<const ProbeKeys>> probe_keys_for(const EndpointId& peer);
  // The connection's handshake showed its peer: probes from that peer reach it from now on.
  void on_peer_known(ConnectionCore& connection);
  // The client of a handshake that an Initial started moved it on (sent more of it).
  void on_handshake_progress(ConnectionCore& connection);
  // A handshake that an Initial started has ended: `completed`, or failed, timed out or
  // was given up.
  void on_handshake_over(ConnectionCore& connection, bool completed);
  // Reset tokens are a keyed hash of the connection id, so they need no table.
  void stateless_reset_token(const ngtcp2_cid& cid, std::uint8_t* token) const;

  // Application operations, on the strand.
  void start_accept(IncomingHandler handler);
  // Takes no connection from now on: handshakes that have not settled on a protocol fail,
  // those past it and the connections waiting for `accept` are refused, and `accept` fails.
  void stop_taking_connections();
  bool takes_connections() const { return takes_connections_; }
  void start_closed(DoneHandler handler);
  void add_dialled(const std::shared_ptr<ConnectionCore>& connection);
  const TransportAddresses& own_addresses() const { return own_addresses_.current(); }
  const HandshakeCounts& handshake_counts() const { return handshake_counts_; }
  // Completes once the own addresses differ from `seen`.
  void start_addresses_changed(TransportAddresses seen, AddressesHandler handler);
  asio::awaitable<void> close();
  // The computer's network may have changed: the interfaces are listed again, a net report is
  // made, and every connection probes its ways again. Nothing once closing.
  void on_network_changed();
  // The same as a task on the strand.
  asio::awaitable<void> network_changed();

  // Lets every touched connection write, then sends the batch.
  void run_writes();

  // The packet entry points: one UDP datagram that came to `socket` from `from`, or one
  // packet that came by `way` (a relay way).
  void on_datagram(std::size_t socket, const sys::SocketAddress& from, base::ByteView data);
  void on_datagram(const Way& way, base::ByteView data);
  // Brackets the packets of one read from a socket or a relay stream, fed one by one to
  // `on_datagram`: they share one receive time and route lookup, their connections schedule
  // no writes of their own, and `end_receive_batch` hands the parked readers what came and
  // runs the writes once for all. Both calls in one turn of the strand, without a wait between.
  void begin_receive_batch();
  void end_receive_batch();

private:
  // The endpoint's tasks; each ends when the endpoint closes.
  asio::awaitable<base::Result<void>> receive_loop(std::size_t socket);
  asio::awaitable<base::Result<void>> timer_loop();
  // Lists the interfaces now and every INTERFACES_EVERY, for sockets bound to the
  // unspecified address.
  asio::awaitable<base::Result<void>> interface_loop();
  void on_own_addresses_changed();
  // Keeps the own address of socket `socket` in step with what its port mapper holds.
  asio::awaitable<base::Result<void>> follow_mapping(std::size_t socket, PortMapper& mapper);
  // A new net report: the addresses the relays saw join the own addresses, and its home relay
  // becomes the one in them.
  void on_net_report(const NetReport& report);
  // Prompts a net report at each change of the relay sessions after `seen` (their
  // generation), until the endpoint closes.
  asio::awaitable<base::Result<void>> follow_relay_sessions(std::uint64_t seen);
  // Removes every port mapping and ends the mappers' tasks.
  asio::awaitable<void> close_mappers();
  void update_home_relay();
  // Publishes the own addresses through every lookup, again after each change, until the
  // endpoint closes. Not counted among the tasks that `close` waits for: a lookup's service
  // may take its time to answer, and the task keeps the endpoint's state alive meanwhile.
  asio::awaitable<base::Result<void>> publish_loop();
  // Runs the timers of every connection whose deadline is at or before `now`.
  void run_due_timers(base::Clock::time_point now);
  asio::awaitable<base::Result<void>> wait_writable(WaySender& sender);
  // Runs `task` on the strand and counts it until it ends.
  void spawn_task(std::string name, asio::awaitable<base::Result<void>> task);
  void accept_initial(const Way& way, base::ByteView data);
  // Answers an Initial the guard let in, after ending `evict` when set.
  void answer_initial(const Way& way, const sys::IpAddress& source, const ngtcp2_pkt_hd& header,
                      const std::optional<ngtcp2_cid>& original, ConnectionCore* evict,
                      base::ByteView data);
  // Holds the Initial of a client that proved its address until a place frees; a later
  // datagram of a client that already waits joins its first ones. Nothing when the waiting
  // clients fill their share, overall or of `source`.
  void hold_initial(const Way& way, const sys::IpAddress& source,
                    const std::optional<ngtcp2_cid>& original, base::ByteView data);
  // Starts the waiting clients, in the order they came, that the guard and the queue of
  // connections waiting for `accept` now have room for; those waiting too long are let go.
  void start_waiting(base::Clock::time_point now);
  // Posts `start_waiting` to the strand, once however often asked, when clients wait.
  void post_start_waiting();
  // When the waiting clients may next find a place without a handshake ending.
  void arm_waiting(base::Clock::time_point now);
  // Ends the handshakes that stalled too long while the guard is under pressure.
  void end_stalled_handshakes(base::Clock::time_point now);
  // The earliest of the connections' deadlines and the guard's next stall.
  std::optional<base::Clock::time_point> next_wake() const;
  // Wakes the timer task when `deadline` is more than a granularity before the armed one.
  void wake_for(base::Clock::time_point deadline);
  // A datagram that starts like a probe: opened with the keys of a connection to its sender,
  // answered when a ping, handed to the connections to that peer.
  void on_probe(const Way& way, base::ByteView data);
  void send_retry(const Way& way, const ngtcp2_pkt_hd& header);
  // Answers a long-header packet of a version we do not speak with the versions we do.
  void send_version_negotiation(const Way& way, const ngtcp2_version_cid& ids,
                                std::size_t datagram_size);
  void task_ended();
  // The steps of `close`, kept out of the coroutine so that no local lives across its
  // suspensions: closing every connection, sending what the batch holds while the sockets
  // take it (for a bounded time), and closing the sockets.
  void begin_close();
  asio::awaitable<void> send_close_packets();
  void close_sockets();

  struct CidKey {
    std::uint8_t length = 0;
    std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
    friend bool operator==(const CidKey&, const CidKey&) = default;
  };
  struct CidHash {
    std::size_t operator()(const CidKey& key) const {
      return std::hash<std::string_view>()(
          {reinterpret_cast<const char*>(key.bytes.data()), key.length});
    }
  };
  static CidKey cid_key(const std::uint8_t* data, std::size_t length);
  void forget_batch_route();

  asio::any_io_executor strand_;
  base::Clock* clock_;
  SecretKey key_;
  EndpointId id_;
  crypto::X25519SecretKey probe_secret_;
  EndpointConfig config_;
  std::unique_ptr<TlsContext> tls_;
  std::vector<std::unique_ptr<PacketSocket>> sockets_;
  // One per socket, at the same index.
  std::vector<std::unique_ptr<SocketSender>> senders_;
  std::vector<sys::SocketAddress> local_addresses_;
  OwnAddresses own_addresses_{{}};
  // Each with the index of the socket it maps; they live until the core does, after their
  // tasks ended.
  std::vector<std::pair<std::size_t, std::unique_ptr<PortMapper>>> mappers_;
  std::shared_ptr<NetReporter> reporter_;
  std::optional<RelayUrl> reported_home_relay_;
  ParkedQueue<void(boost::system::error_code, TransportAddresses)> address_waiters_;
  base::log::Logger log_;
  RetryTokens tokens_;
  HandshakeGuard<ConnectionCore*> guard_;
  std::array<std::uint8_t, 32> reset_key_{};
  sys::ReceiveBatch receive_batch_;

  // Connections by every id that routes to them; an id the client chose counts too, so the
  // number of handshakes in progress is bounded.
  std::unordered_map<CidKey, std::shared_ptr<ConnectionCore>, CidHash> by_cid_;
  std::set<std::shared_ptr<ConnectionCore>> connections_;
  // Connections whose handshake completed, by the peer's id, for its probes; a connection
  // leaves when the endpoint forgets it. Hashed: every probe that comes looks its sender up.
  std::unordered_multimap<EndpointId, ConnectionCore*> by_peer_;
  std::vector<std::weak_ptr<ConnectionCore>> touched_;
  DeadlineHeap<ConnectionCore> deadlines_;
  // Kept between runs for their memory: the connections due in a timer pass, and those
  // writing in a pass of `run_writes`.
  std::vector<std::shared_ptr<ConnectionCore>> due_;
  std::vector<std::weak_ptr<ConnectionCore>> writers_;
  PacketBatch batch_;
  BlockPool block_pool_;
  // A sender that took no more; writes wait until it is writable again.
  WaySender* blocked_sender_ = nullptr;
  bool writes_posted_ = false;
  bool in_run_writes_ = false;
  // Set while the receive loop feeds a batch to its connections; it runs the writes itself
  // after the batch, so scheduling posts none.
  bool in_receive_batch_ = false;
  base::Clock::time_point batch_time_{};
  // Within a receive batch, the id of the last packet that found its connection and that
  // connection: the packets of one coalesced entry nearly always share their id, and each
  // would hash it again. Forgotten after the batch and whenever a route changes.
  std::optional<CidKey> batch_cid_;
  std::shared_ptr<ConnectionCore> batch_connection_;
  // The connections whose parked datagram readers the batch being fed has datagrams for.
  std::vector<std::shared_ptr<ConnectionCore>> readers_due_;

  std::deque<std::shared_ptr<ConnectionCore>> incoming_;
  // A client that proved its address and waits for a place: its first datagrams, by the
  // destination id they carry.
  struct WaitingInitial {
    CidKey dcid;
    Way way;
    sys::IpAddress source;
    std::optional<ngtcp2_cid> original;
    base::Clock::time_point last_heard;
    std::vector<base::Bytes> datagrams;
  };
  std::deque<WaitingInitial> waiting_;
  std::map<sys::IpAddress, std::size_t> waiting_by_source_;
  // When the timer task starts waiting clients next; none while they wait for a handshake
  // to end or for `accept`.
  std::optional<base::Clock::time_point> waiting_wake_;
  bool waiting_posted_ = false;
  HandshakeCounts handshake_counts_;
  ParkedQueue<void(boost::system::error_code, std::shared_ptr<ConnectionCore>)> acceptors_;
  ParkedQueue<void(boost::system::error_code)> closed_waiters_;

  // The timer task waits on the earliest deadline or this wake-up, whichever comes first.
  // Wakes the interface task when the endpoint closes.
  asio::steady_timer interfaces_wake_;
  // Wakes the publishing task when the own addresses change or the endpoint closes.
  asio::steady_timer publish_wake_;
  // Counts the changes of the own addresses.
  std::uint64_t own_addresses_generation_ = 0;
  asio::steady_timer wake_;
  std::optional<base::Clock::time_point> armed_;
  bool closing_ = false;
  bool takes_connections_ = true;
  std::atomic<bool> closed_{false};
  std::size_t live_tasks_ = 0;
  asio::steady_timer tasks_done_;
  // Last: its tasks and senders refer to the state above.
  RelaySessions relays_;
};

} // namespace quorvel::transport::detail
