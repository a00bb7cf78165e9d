#include "endpoint/connection_core.h"

#include "endpoint/bare_ping.h"
#include "endpoint/endpoint_core.h"
#include "endpoint/quic_memory.h"
#include "keys/random_block.h"

#include "quorvel/base/packet_awake.h"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <utility>

namespace quorvel::transport::detail {
namespace {
using boost::system::error_code;

// Bytes a DATAGRAM frame costs in a 1-RTT packet besides its payload: header byte, our
// connection id, the longest packet number, the AEAD tag, frame type and length.
constexpr std::size_t DATAGRAM_OVERHEAD = 1 + ConnectionCore::CID_BYTES + 4 + 16 + 1 + 8;
// Send groups of full-size packets one connection writes in a row before others get their
// turn. Whole groups, as the kernel takes one per send entry: a turn that ends within a group
// leaves a short group behind, which costs the kernel as much as a full one. Two rather than
// one: the kernel's cost per send call weighs less, while the first packets still leave
// early enough for the peer to work on them while the next ones are written.
constexpr std::size_t GROUPS_PER_WRITE = 2;
// How long the acknowledgement of a packet that opened a stream of the peer's waits for the
// answer to ride on. The answer comes from the application one turn of its loop later, while
// the QUIC library acknowledges at once whenever the peer's last packet was an acknowledgement
// of its own (it takes the gap in the peer's packet numbers for a loss): alone, the
// acknowledgement costs a packet, and the peer then acknowledges the answer at once for the
// same reason, a packet more each way for every question. Well within the 25 ms that both
// ends advertise as their longest acknowledgement delay, so the peer's loss timers never wait
// for it.
constexpr std::chrono::milliseconds ANSWER_ACK_HOLD{10};
// How long the places freed by the peer's closed streams wait for stream data to ride on. A
// peer may have opened streams it has sent nothing on yet, so however much of its window seems
// left, the places go in the end without data. While it has used no more than a quarter of its
// window they wait long enough that a peer asking every second or so finds them in its next
// answer (alone, they would take a packet after every answer, and the peer's acknowledgement of
// them one more); past that, no longer than the peer's acknowledgements may take, so one that
// waits for them waits no longer than for an acknowledgement.
constexpr std::chrono::milliseconds PEER_PLACES_HOLD{25};
constexpr std::chrono::milliseconds PEER_PLACES_LONG_HOLD{2000};
// How long the acknowledgement of a bare PING (bare_ping.h) waits for a packet of ours to ride
// on. A watcher acknowledges every change it is sent, and every fourth of its acknowledgements
// carries such a PING: acknowledged at once, each would take a packet of its own, while the
// next change mostly follows within this time. Under the 25 ms that we advertise as our longest
// acknowledgement delay, which the peer's loss timer waits for besides the round trip, so the
// peer never sends again for want of it.
constexpr std::chrono::milliseconds BARE_PING_ACK_HOLD{20};

// Set by the decrypt callback for the packet being read, on the endpoint's thread: whether it
// was a bare PING. The library passes the callback no connection.
thread_local bool opened_bare_ping = false;

ConnectionCore& self(void* user_data) {
  return *static_cast<ConnectionCore*>(user_data);
}

CryptoLevel level_of(ngtcp2_crypto_level level) {
  switch (level) {
  case NGTCP2_CRYPTO_LEVEL_HANDSHAKE:
    return CryptoLevel::Handshake;
  case NGTCP2_CRYPTO_LEVEL_APPLICATION:
    return CryptoLevel::Application;
  default:
    return CryptoLevel::Initial;
  }
}

ngtcp2_crypto_level quic_level(CryptoLevel level) {
  switch (level) {
  case CryptoLevel::Initial:
    return NGTCP2_CRYPTO_LEVEL_INITIAL;
  case CryptoLevel::Handshake:
    return NGTCP2_CRYPTO_LEVEL_HANDSHAKE;
  case CryptoLevel::Application:
    return NGTCP2_CRYPTO_LEVEL_APPLICATION;
  }
  return NGTCP2_CRYPTO_LEVEL_INITIAL;
}

ngtcp2_tstamp timestamp(base::Clock::time_point at) {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
}

base::Clock::time_point time_of(ngtcp2_tstamp at) {
  return base::Clock::time_point(
      std::chrono::duration_cast<base::Clock::duration>(std::chrono::nanoseconds(at)));
}

// The first tick of the probe clock at or after `at`. The ways' deadlines wait for it, so that
// an endpoint wakes once for the pings of all the connections due in one tick and sends them
// in one batch, where thousands of connections would each wake it on their own.
base::Clock::time_point on_probe_tick(base::Clock::time_point at) {
  const auto since = at.time_since_epoch();
  const auto tick = std::chrono::duration_cast<base::Clock::duration>(PROBE_TICK);
  const auto past = since % tick;
  return past == base::Clock::duration::zero() ? at : at - past + tick;
}

ngtcp2_duration nanos(std::chrono::milliseconds duration) {
  return static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count());
}

ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = ConnectionCore::CID_BYTES;
  draw_random({cid.data, cid.datalen});
  return cid;
}

// The fixed addresses of the one path the QUIC library sees; the real way is ours.
void fixed_address(ngtcp2_sockaddr_in6& address, std::uint16_t port) {
  std::memset(&address, 0, sizeof address);
  address.sin6_family = NGTCP2_AF_INET6;
  address.sin6_port = port; // any fixed value: nothing is ever sent to it
  address.sin6_addr.s6_addr[15] = 1;
}

} // namespace

struct ConnectionCore::Callbacks {
  static int decrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead,
                     const ngtcp2_crypto_aead_ctx* ctx, const std::uint8_t* ciphertext,
                     std::size_t ciphertext_len, const std::uint8_t* nonce, std::size_t nonce_len,
                     const std::uint8_t* aad, std::size_t aad_len) {
    const int rv =
        decrypt_packet(dest, aead, ctx, ciphertext, ciphertext_len, nonce, nonce_len, aad, aad_len);
    opened_bare_ping = rv == 0 && ciphertext_len >= aead->max_overhead &&
                       is_bare_ping({dest, ciphertext_len - aead->max_overhead});
    return rv;
  }

  static int client_initial(ngtcp2_conn* conn, void* user_data) {
    ConnectionCore& c = self(user_data);
    if (int rv = install_initial_keys(conn, *ngtcp2_conn_get_dcid(conn), Side::Client,
                                      RetryKey::Install);
        rv != 0) {
      return rv;
    }
    return c.tls_->start() == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  }

  static int recv_client_initial(ngtcp2_conn* conn, const ngtcp2_cid* dcid, void*) {
    return install_initial_keys(conn, *dcid, Side::Server, RetryKey::Keep);
  }

  static int recv_retry(ngtcp2_conn* conn, const ngtcp2_pkt_hd* header, void*) {
    // The Retry's source id is our new destination; the integrity key stays installed.
    return install_initial_keys(conn, header->scid, Side::Client, RetryKey::Keep);
  }

  static int recv_crypto_data(ngtcp2_conn*, ngtcp2_crypto_level level, std::uint64_t,
                              const std::uint8_t* data, std::size_t length, void* user_data) {
    return self(user_data).on_crypto_data(level, {data, length});
  }

  static int handshake_completed(ngtcp2_conn*, void* user_data) {
    self(user_data).on_handshake_completed();
    return 0;
  }

  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                   std::size_t length, void* user_data) {
    ConnectionCore& c = self(user_data);
    cid->datalen = length;
    draw_random({cid->data, length});
    c.endpoint_->stateless_reset_token(*cid, token);
    c.endpoint_->route(*cid, c.shared_from_this());
    c.routed_cids_.push_back(*cid);
    return 0;
  }

  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    ConnectionCore& c = self(user_data);
    c.endpoint_->unroute(*cid);
    std::erase_if(c.routed_cids_,
                  [&](const ngtcp2_cid& routed) { return ngtcp2_cid_eq(&routed, cid) != 0; });
    return 0;
  }

  static int stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) {
    self(user_data).on_stream_open(id);
    return 0;
  }

  static StreamCore* stream(void* stream_user_data) {
    return static_cast<StreamCore*>(stream_user_data);
  }

  static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t, std::uint64_t,
                              const std::uint8_t* data, std::size_t length, void* user_data,
                              void* stream_user_data) {
    self(user_data).packet_authenticated_ = true;
    if (StreamCore* s = stream(stream_user_data); s != nullptr) {
      s->on_data({data, length}, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    }
    return 0;
  }

  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t, std::uint64_t offset,
                                      std::uint64_t length, void*, void* stream_user_data) {
    if (StreamCore* s = stream(stream_user_data); s != nullptr) {
      s->on_acked(offset, length);
    }
    return 0;
  }

  static int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                          void* user_data, void* stream_user_data) {
    ConnectionCore& c = self(user_data);
    if (StreamCore* s = stream(stream_user_data); s != nullptr) {
      bool has_code = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0;
      s->on_quic_closed(has_code ? std::optional(code) : std::nullopt);
      // A stream the peer opened frees a place for its next one.
      if (!s->is_local()) {
        c.on_peer_stream_closed(s->is_bidi() ? StreamKind::Bidi : StreamKind::Uni);
      }
    }
    c.streams_.erase(id);
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t code, void*,
                          void* stream_user_data) {
    if (StreamCore* s = stream(stream_user_data); s != nullptr) {
      s->on_peer_reset(code);
    }
    return 0;
  }

  static int extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user_data) {
    self(user_data).opens_may_proceed_ = true;
    return 0;
  }

  static int extend_max_local_streams_uni(ngtcp2_conn*, std::uint64_t, void* user_data) {
    self(user_data).opens_may_proceed_ = true;
    return 0;
  }

  static int extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user_data,
                                    void* stream_user_data) {
    if (StreamCore* s = stream(stream_user_data); s != nullptr) {
      s->on_flow_credit();
      self(user_data).wants_to_send(*s);
    }
    return 0;
  }

  static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data,
                           std::size_t length, void* user_data) {
    ConnectionCore& c = self(user_data);
    c.packet_authenticated_ = true;
    c.on_datagram({data, length});
    return 0;
  }
};

ngtcp2_callbacks ConnectionCore::make_callbacks(Side side) {
  ngtcp2_callbacks callbacks{};
  set_protection_callbacks(callbacks);
  callbacks.decrypt = Callbacks::decrypt;
  if (side == Side::Client) {
    callbacks.client_initial = Callbacks::client_initial;
    callbacks.recv_retry = Callbacks::recv_retry;
  } else {
    callbacks.recv_client_initial = Callbacks::recv_client_initial;
  }
  callbacks.recv_crypto_data = Callbacks::recv_crypto_data;
  callbacks.handshake_completed = Callbacks::handshake_completed;
  callbacks.get_new_connection_id = Callbacks::get_new_connection_id;
  callbacks.remove_connection_id = Callbacks::remove_connection_id;
  callbacks.stream_open = Callbacks::stream_open;
  callbacks.recv_stream_data = Callbacks::recv_stream_data;
  callbacks.acked_stream_data_offset = Callbacks::acked_stream_data_offset;
  callbacks.stream_close = Callbacks::stream_close;
  callbacks.stream_reset = Callbacks::stream_reset;
  callbacks.extend_max_local_streams_bidi = Callbacks::extend_max_local_streams_bidi;
  callbacks.extend_max_local_streams_uni = Callbacks::extend_max_local_streams_uni;
  callbacks.extend_max_stream_data = Callbacks::extend_max_stream_data;
  callbacks.recv_datagram = Callbacks::recv_datagram;
  return callbacks;
}

ngtcp2_settings ConnectionCore::make_settings(const EndpointCore& endpoint,
                                              base::Clock::time_point now) {
  const TransportSettings& t = endpoint.settings();
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = timestamp(now);
  settings.max_tx_udp_payload_size = t.max_udp_payload;
  settings.max_window = t.max_connection_window;
  settings.max_stream_window = t.max_stream_window;
  settings.handshake_timeout = nanos(t.handshake_timeout);
  return settings;
}

ngtcp2_transport_params ConnectionCore::make_params(const EndpointCore& endpoint,
                                                    const ConnectionSettings& own) {
  const TransportSettings& t = endpoint.settings();
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = t.stream_window;
  params.initial_max_stream_data_bidi_remote = t.stream_window;
  params.initial_max_stream_data_uni = t.stream_window;
  params.initial_max_data = t.connection_window;
  params.initial_max_streams_bidi = t.max_bidi_streams;
  params.initial_max_streams_uni = t.max_uni_streams;
  // ngtcp2 runs the idle timer from the value it offers, so this is the connection's own timer
  // too.
  params.max_idle_timeout = nanos(own.idle_timeout.value_or(t.idle_timeout));
  params.active_connection_id_limit = 4;
  params.max_datagram_frame_size = t.max_datagram_frame_size;
  // The way below QUIC moves; QUIC itself never migrates.
  params.disable_active_migration = 1;
  return params;
}

ConnectionCore::ConnectionCore(std::shared_ptr<EndpointCore> endpoint, Side side, WaySelector ways)
    : endpoint_(std::move(endpoint)), side_(side), ways_(std::move(ways)), log_(endpoint_->log()) {
  fixed_address(path_local_, 1);
  fixed_address(path_remote_, 2);
  path_.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&path_local_);
  path_.local.addrlen = sizeof path_local_;
  path_.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&path_remote_);
  path_.remote.addrlen = sizeof path_remote_;
  first_remote_ = ways_.candidates().front().remote;
  peer_bidi_places_.offered = endpoint_->settings().max_bidi_streams;
  peer_uni_places_.offered = endpoint_->settings().max_uni_streams;
  datagram_queue_ = endpoint_->settings().datagram_queue;
}

ConnectionCore::~ConnectionCore() {
  if (conn_ != nullptr) {
    ngtcp2_conn_del(conn_);
  }
}

base::Result<std::shared_ptr<ConnectionCore>>
ConnectionCore::dial(std::shared_ptr<EndpointCore> endpoint, const EndpointId& peer,
                     std::vector<Way> ways, const std::vector<std::string>& protocols,
                     const ConnectionSettings& own) {
  EndpointCore& e = *endpoint;
  auto c = std::make_shared<ConnectionCore>(std::move(endpoint), Side::Client,
                                            WaySelector::dialling(std::move(ways)));
  c->log_ = e.log().with("peer", peer.short_id());
  c->remote_id_ = peer;
  ngtcp2_cid dcid = random_cid();
  ngtcp2_cid scid = random_cid();
  ngtcp2_settings settings = make_settings(e, e.clock().now());
  ngtcp2_transport_params params = make_params(e, own);
  ngtcp2_callbacks callbacks = make_callbacks(Side::Client);
  if (int rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &c->path_, NGTCP2_PROTO_VER_V1,
                                      &callbacks, &settings, &params, QuicMemory::shared().mem(),
                                      c.get());
      rv != 0) {
    return base::Error::of_kind(base::ErrorKind::Other, "starting a QUIC connection: {}",
                                ngtcp2_strerror(rv));
  }
  if (auto tls = c->init_tls(&peer, protocols); !tls) {
    return tls.error();
  }
  e.route(scid, c);
  c->routed_cids_.push_back(scid);
  return c;
}

base::Result<std::shared_ptr<ConnectionCore>>
ConnectionCore::answer(std::shared_ptr<EndpointCore> endpoint, const ngtcp2_pkt_hd& header,
                       const Way& way, std::optional<ngtcp2_cid> original_dcid) {
  EndpointCore& e = *endpoint;
  auto c = std::make_shared<ConnectionCore>(std::move(endpoint), Side::Server,
                                            WaySelector::answering(way));
  c->log_ = e.log().with("from", way.remote.to_string());
  ngtcp2_cid scid = random_cid();
  ngtcp2_settings settings = make_settings(e, e.clock().now());
  ngtcp2_transport_params params = make_params(e, ConnectionSettings{});
  params.original_dcid = original_dcid ? *original_dcid : header.dcid;
  c->address_proven_ = original_dcid.has_value();
  if (original_dcid) {
    // The client came back from our Retry: it now uses the Retry's source id.
    params.retry_scid = header.dcid;
    params.retry_scid_present = 1;
    settings.token = header.token;
  }
  params.stateless_reset_token_present = 1;
  e.stateless_reset_token(scid, params.stateless_reset_token);
  ngtcp2_callbacks callbacks = make_callbacks(Side::Server);
  if (int rv = ngtcp2_conn_server_new(&c->conn_, &header.scid, &scid, &c->path_, header.version,
                                      &callbacks, &settings, &params, QuicMemory::shared().mem(),
                                      c.get());
      rv != 0) {
    return base::Error::of_kind(base::ErrorKind::Other, "answering a QUIC connection: {}",
                                ngtcp2_strerror(rv));
  }
  if (auto tls = c->init_tls(nullptr, {}); !tls) {
    return tls.error();
  }
  e.route(scid, c);
  c->routed_cids_.push_back(scid);
  // Until the client hears from us it keeps using the id it chose.
  e.route(header.dcid, c);
  c->routed_cids_.push_back(header.dcid);
  return c;
}

base::Result<void> ConnectionCore::init_tls(const EndpointId* peer,
                                            const std::vector<std::string>& protocols) {
  auto session = peer != nullptr
                     ? TlsSession::create_client(endpoint_->tls(), *this, *peer, protocols)
                     : TlsSession::create_server(endpoint_->tls(), *this);
  if (!session) {
    return session.error();
  }
  tls_ = std::move(*session);
  if (auto keep_alive = endpoint_->settings().keep_alive; keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(conn_, nanos(keep_alive));
  }
  return base::ok();
}

boost::asio::any_io_executor ConnectionCore::strand() const {
  return endpoint_->strand();
}

error_code ConnectionCore::lost_error() const {
  return make_error_code(StreamError::ConnectionLost);
}

base::Error ConnectionCore::close_error() const {
  auto reason = close_reason();
  if (!reason) {
    return base::Error("the connection closed", base::ErrorKind::ConnectionReset);
  }
  return base::Error(reason->to_string(), base::ErrorKind::ConnectionReset).with_reason(*reason);
}

std::optional<CloseReason> ConnectionCore::close_reason() const {
  std::lock_guard lock(close_mu_);
  return close_reason_;
}

base::Result<base::Bytes> ConnectionCore::export_keying_material(std::string_view label,
                                                                 base::ByteView context,
                                                                 std::size_t length) const {
  return tls_->export_keying_material(label, context, length);
}

// TLS glue.

int ConnectionCore::on_handshake_message(CryptoLevel level, base::ByteView message) {
  return ngtcp2_conn_submit_crypto_data(conn_, quic_level(level), message.data(), message.size());
}

int ConnectionCore::on_traffic_secret(CryptoLevel level, KeyUse use, const CipherSuite& suite,
                                      base::ByteView secret) {
  if (ngtcp2_conn_get_crypto_ctx(conn_)->aead.native_handle == nullptr) {
    ngtcp2_crypto_ctx ctx = suite.to_ngtcp2();
    ngtcp2_conn_set_crypto_ctx(conn_, &ctx);
  }
  KeyLevel key_level =
      level == CryptoLevel::Handshake ? KeyLevel::Handshake : KeyLevel::Application;
  return install_traffic_secret(conn_, suite, key_level, use, secret);
}

ngtcp2_ssize ConnectionCore::encode_transport_params(std::span<std::uint8_t> out) {
  return ngtcp2_conn_encode_local_transport_params(conn_, out.data(), out.size());
}

int ConnectionCore::on_peer_transport_params(base::ByteView encoded) {
  return ngtcp2_conn_decode_remote_transport_params(conn_, encoded.data(), encoded.size());
}

int ConnectionCore::on_crypto_data(ngtcp2_crypto_level level, base::ByteView data) {
  packet_authenticated_ = true;
  if (side_ == Side::Server && state_ == State::Handshaking) {
    endpoint_->on_handshake_progress(*this);
  }
  int rv = tls_->on_crypto_data(level_of(level), data);
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_conn_set_tls_alert(conn_, tls_->alert());
    return rv;
  }
  if (rv != 0) {
    return rv;
  }
  if (tls_->is_complete() && !handshake_reported_) {
    handshake_reported_ = true;
    ngtcp2_conn_handshake_completed(conn_);
    // Everything the connection asks of TLS from now on was copied out.
    tls_->drop_engine();
  }
  return 0;
}

void ConnectionCore::on_handshake_completed() {
  remote_id_ = *tls_->peer_id();
  protocol_ = tls_->protocol();
  handshake_ = HandshakeInfo{tls_->group(), tls_->group_name(), tls_->cipher_suite(),
                             tls_->cipher_suite_name()};
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
  std::uint64_t frame_limit = remote == nullptr ? 0 : remote->max_datagram_frame_size;
  std::size_t packet_room = endpoint_->settings().max_udp_payload > DATAGRAM_OVERHEAD
                                ? endpoint_->settings().max_udp_payload - DATAGRAM_OVERHEAD
                                : 0;
  // The frame limit covers the frame's type and length too.
  std::uint64_t frame_room = frame_limit > 9 ? frame_limit - 9 : 0;
  max_datagram_size_ = static_cast<std::size_t>(std::min<std::uint64_t>(frame_room, packet_room));
  if (side_ == Side::Server) {
    // A client's log names the peer it dialled from the start.
    log_ = log_.with("peer", remote_id_.short_id());
  }
  log_.debug("handshake done, protocol {}, group {}, suite {}", protocol_, handshake_.group_name,
             handshake_.cipher_suite_name);
  transition_to(State::Established);
  // The certificate proved the peer's key, so the probe keys can be made; without them the
  // connection stays on the way it has.
  if (auto keys = endpoint_->probe_keys_for(remote_id_); keys) {
    probe_keys_ = std::move(*keys);
    endpoint_->on_peer_known(*this);
    ways_.start_probing(endpoint_->clock().now());
    call_me_due_ = true;
    schedule_write();
  } else {
    log_.debug("no probes on this connection: {}", keys.error());
  }
  established_waiters_.complete_all(error_code{});
  // Only a finished handshake is offered to the application: under loss, a client can leave
  // half-done attempts behind (a Retry restarts it on a new id), and those must not take a
  // place in the backlog.
  if (side_ == Side::Server) {
    refused_ = !endpoint_->announce(shared_from_this());
  }
}

void ConnectionCore::on_stream_open(std::int64_t id) {
  std::shared_ptr<StreamCore> stream = add_stream(id);
  // Stream ids count up by four within a kind and side, and a stream opens those below it.
  const StreamKind kind = stream->is_bidi() ? StreamKind::Bidi : StreamKind::Uni;
  PeerStreamPlaces& places = kind == StreamKind::Bidi ? peer_bidi_places_ : peer_uni_places_;
  places.opened = std::max(places.opened, (static_cast<std::uint64_t>(id) >> 2) + 1);
  offer_peer_stream_places(kind, false);
  if (kind == StreamKind::Bidi && state_ == State::Established && !ack_hold_until_) {
    ack_hold_until_ = endpoint_->receive_time() + ANSWER_ACK_HOLD;
  }
  auto& waiting = stream->is_bidi() ? accept_bidi_ : accept_uni_;
  if (!waiting.empty()) {
    waiting.complete_front(error_code{}, stream);
    return;
  }
  (stream->is_bidi() ? incoming_bidi_ : incoming_uni_).push_back(std::move(stream));
}

void ConnectionCore::on_peer_stream_closed(StreamKind kind) {
  ++(kind == StreamKind::Bidi ? peer_bidi_places_ : peer_uni_places_).held;
  offer_peer_stream_places(kind, false);
}

void ConnectionCore::offer_peer_stream_places(StreamKind kind, bool at_once) {
  PeerStreamPlaces& places = kind == StreamKind::Bidi ? peer_bidi_places_ : peer_uni_places_;
  if (places.held == 0) {
    return;
  }
  const std::uint64_t window =
      kind == StreamKind::Bidi ? peer_bidi_streams_.value_or(endpoint_->settings().max_bidi_streams)
                               : endpoint_->settings().max_uni_streams;
  const std::uint64_t left = places.offered - std::min(places.opened, places.offered);
  if (!at_once && left * 2 > window) {
    const base::Clock::time_point due =
        endpoint_->clock().now() +
        (left * 4 > window * 3 ? PEER_PLACES_LONG_HOLD : PEER_PLACES_HOLD);
    if (!places_due_ || due < *places_due_) {
      places_due_ = due;
      update_deadline();
    }
    return;
  }
  if (kind == StreamKind::Bidi) {
    (void)ngtcp2_conn_extend_max_streams_bidi(conn_, places.held);
  } else {
    (void)ngtcp2_conn_extend_max_streams_uni(conn_, places.held);
  }
  places.offered += places.held;
  places.held = 0;
  if (peer_bidi_places_.held == 0 && peer_uni_places_.held == 0) {
    places_due_.reset();
  }
  schedule_write();
}

std::shared_ptr<StreamCore> ConnectionCore::add_stream(std::int64_t id) {
  auto stream = std::make_shared<StreamCore>(*this, id, endpoint_->settings().stream_send_buffer);
  streams_[id] = stream;
  (void)ngtcp2_conn_set_stream_user_data(conn_, id, stream.get());
  return stream;
}

void ConnectionCore::on_datagram(base::ByteView payload) {
  base::note_packet_work();
  if (datagram_read_.is_parked() && !endpoint_->in_receive_batch()) {
    datagrams_in_.push(payload);
    datagram_read_.complete(error_code{}, take_datagrams(datagram_read_most_));
    return;
  }
  if (datagrams_in_.size() >= datagram_queue_) {
    ++datagrams_dropped_;
    return;
  }
  datagrams_in_.push(payload);
  // Inside a batch the reader wakes once, at its end, with every datagram the batch brought.
  if (datagram_read_.is_parked() && !reader_due_) {
    reader_due_ = true;
    endpoint_->reader_due(*this);
  }
}

DatagramRun ConnectionCore::take_datagrams(std::size_t most) {
  return datagrams_in_.take(std::max<std::size_t>(most, 1));
}

void ConnectionCore::hand_datagrams_to_reader() {
  reader_due_ = false;
  if (datagram_read_.is_parked() && !datagrams_in_.empty()) {
    datagram_read_.complete(error_code{}, take_datagrams(datagram_read_most_));
  }
}

// Packet path.

PacketOutcome ConnectionCore::on_packet(const Way& way, base::ByteView packet) {
  rx_bytes_ += packet.size();
  ++rx_packets_;
  ways_.count_received(way, packet.size());
  switch (state_) {
  case State::Closed:
  case State::Draining:
    return PacketOutcome::Accepted;
  case State::Closing:
    // Answer late packets with our close, ever more rarely.
    ++packets_while_closing_;
    if ((packets_while_closing_ & (packets_while_closing_ - 1)) == 0 && !close_packet_.empty()) {
      for (const Way& out : ways_.send_ways()) {
        (void)endpoint_->batch().add(out, close_packet_, Grouping::Alone);
      }
    }
    return PacketOutcome::Accepted;
  case State::Handshaking:
  case State::Established:
    break;
  }
  packet_authenticated_ = false;
  // Only the packet that opened the stream waits: a peer that sends on (more of the question,
  // a probe) is acknowledged as the library sees fit, so an upload never waits on the hold.
  ack_hold_until_.reset();
  opened_bare_ping = false;
  ngtcp2_pkt_info info{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path_, &info, packet.data(), packet.size(),
                                timestamp(endpoint_->receive_time()));
  if (rv == 0 && refused_) {
    refuse();
    return PacketOutcome::Accepted;
  }
  if (rv == 0) {
    if (opened_bare_ping && state_ == State::Established) {
      hold_bare_ping_ack();
    }
    if (packet_authenticated_) {
      ways_.on_authenticated(way);
    }
    if (opens_may_proceed_) {
      opens_may_proceed_ = false;
      retry_opens();
    }
    schedule_write();
    return PacketOutcome::Accepted;
  }
  switch (rv) {
  case NGTCP2_ERR_DRAINING: {
    ngtcp2_connection_close_error error;
    ngtcp2_conn_get_connection_close_error(conn_, &error);
    CloseReason reason;
    reason.kind = error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                      ? CloseReason::Kind::ByPeer
                      : CloseReason::Kind::PeerError;
    reason.code = error.error_code;
    reason.reason.assign(reinterpret_cast<const char*>(error.reason), error.reasonlen);
    enter_draining(std::move(reason));
    return PacketOutcome::Accepted;
  }
  case NGTCP2_ERR_RETRY:
    return state_ == State::Handshaking && side_ == Side::Server ? PacketOutcome::SendRetry
                                                                 : PacketOutcome::Accepted;
  case NGTCP2_ERR_DROP_CONN:
    return PacketOutcome::Drop;
  case NGTCP2_ERR_CRYPTO:
    fail(rv, tls_->failure().empty() ? "the TLS handshake failed" : tls_->failure());
    return PacketOutcome::Accepted;
  default:
    fail(rv, fmt::format("the connection failed: {}", ngtcp2_strerror(rv)));
    return PacketOutcome::Accepted;
  }
}

void ConnectionCore::hold_bare_ping_ack() {
  // Only while nothing of ours is in flight: the acknowledgements in the packet may have shown a
  // packet of ours lost, and only the next write sends it again. A new loss moves the start of
  // the congestion recovery; with nothing in flight, the packets declared lost before it were
  // sent again by the writes after the packets that showed them lost.
  ngtcp2_conn_stat stat{};
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  const bool new_loss = stat.congestion_recovery_start_ts != recovery_seen_;
  recovery_seen_ = stat.congestion_recovery_start_ts;
  if (!new_loss && stat.bytes_in_flight == 0) {
    ack_hold_until_ = endpoint_->receive_time() + BARE_PING_ACK_HOLD;
  }
}

void ConnectionCore::retry_opens() {
  for (StreamKind kind : {StreamKind::Bidi, StreamKind::Uni}) {
    auto& waiting = kind == StreamKind::Bidi ? open_bidi_ : open_uni_;
    while (!waiting.empty()) {
      std::int64_t id = 0;
      int rv = kind == StreamKind::Bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                                        : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
      if (rv != 0) {
        break;
      }
      waiting.complete_front(error_code{}, add_stream(id));
    }
  }
}

void ConnectionCore::schedule_write() {
  if (state_ != State::Closed) {
    endpoint_->schedule(*this);
  }
}

void ConnectionCore::wants_to_send(StreamCore& stream) {
  if (!stream.in_send_queue && stream.has_data_to_send() && !stream.is_blocked()) {
    stream.in_send_queue = true;
    send_queue_.push_back(stream.shared_from_this());
  }
  schedule_write();
}

void ConnectionCore::refill_later(StreamCore& stream) {
  refills_.push_back(stream.shared_from_this());
  schedule_write();
}

bool ConnectionCore::write() {
  if (!refills_.empty()) {
    auto keep = shared_from_this();
    std::vector<std::shared_ptr<StreamCore>> due;
    due.swap(refills_);
    for (const auto& stream : due) {
      stream->refill();
    }
  }
  if (state_ != State::Handshaking && state_ != State::Established) {
    return true;
  }
  if (ack_hold_until_) {
    // Anything of ours to send takes the acknowledgement along; only a write with nothing
    // but it waits for the answer, until the hold ends (on_timer).
    if (send_queue_.empty() && datagrams_out_.empty() && !call_me_due_ &&
        endpoint_->clock().now() < *ack_hold_until_) {
      update_deadline();
      return true;
    }
    ack_hold_until_.reset();
  }
  auto keep = shared_from_this();
  bool done = write_packets();
  if (call_me_due_ && state_ == State::Established) {
    // After the packets that finish our side of the handshake: through the relay they arrive
    // first, so that the peer knows the connection when the call-me comes.
    call_me_due_ = false;
    send_call_me();
  }
  return done;
}

void ConnectionCore::commit_packet(std::span<std::uint8_t> packet, std::size_t length) {
  std::span<const Way> ways = ways_.send_ways();
  PacketBatch& batch = endpoint_->batch();
  batch.commit(ways[0], length, Grouping::MayJoin);
  for (std::size_t i = 1; i < ways.size(); ++i) {
    (void)batch.add(ways[i], packet.first(length), Grouping::Alone);
  }
  for (const Way& way : ways) {
    ways_.count_sent(way, length);
  }
  tx_bytes_ += length * ways.size();
  tx_packets_ += ways.size();
}

bool ConnectionCore::write_packets() {
  PacketBatch& batch = endpoint_->batch();
  const std::size_t max_payload = endpoint_->settings().max_udp_payload;
  const ngtcp2_tstamp now = timestamp(endpoint_->clock().now());
  bool room_left = true;
  std::size_t packets = 0;
  // Full-size packets are as large as the path is known to carry (the library probes up to
  // `max_payload`).
  const std::size_t full_size =
      std::max<std::size_t>(1, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
  const std::size_t allowance = GROUPS_PER_WRITE * PacketBatch::group_packets(full_size);
  // A packet is smaller than the smallest block, so three pieces always fill one; FIN goes
  // with the last bytes once the pieces reach the end.
  std::array<ngtcp2_vec, 3> pieces{};
  // Places held for the peer's streams ride on the stream data about to go.
  if (!send_queue_.empty() && state_ == State::Established) {
    offer_peer_stream_places(StreamKind::Bidi, true);
    offer_peer_stream_places(StreamKind::Uni, true);
  }

  // The pacing time matters only while something is left to send: after a pass that sent all
  // it had, it would wake the connection a moment later for nothing (once per answer for a
  // connection that gets a packet now and then), so the deadline is the library's other timers.
  bool left = false;
  std::optional<ngtcp2_tstamp> unpaced;
  for (bool expiry_handled = false;;) {
    while (packets < allowance) {
      std::span<std::uint8_t> buffer = batch.reserve(max_payload);
      if (buffer.empty()) {
        room_left = false;
        break;
      }
      ngtcp2_ssize written = 0;
      for (;;) {
        // Datagrams first: they are small and late ones are worthless.
        if (!datagrams_out_.empty() && state_ == State::Established) {
          const base::ByteView datagram = datagrams_out_.front();
          std::size_t fits = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
          if (datagram.size() + DATAGRAM_OVERHEAD > fits) {
            ++datagrams_dropped_;
            datagrams_out_.pop_front();
            continue;
          }
          int accepted = 0;
          // The library's vector has no read-only form; it only reads the datagram.
          ngtcp2_vec data{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
          written = ngtcp2_conn_writev_datagram(conn_, nullptr, nullptr, buffer.data(), max_payload,
                                                &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0,
                                                &data, 1, now);
          if (accepted != 0) {
            datagrams_out_.pop_front();
          }
          if (written == NGTCP2_ERR_WRITE_MORE) {
            continue;
          }
          if (written < 0) {
            fail(static_cast<int>(written), ngtcp2_strerror(static_cast<int>(written)));
            return true;
          }
          break;
        }

        StreamCore* stream = nullptr;
        while (!send_queue_.empty() && stream == nullptr) {
          StreamCore* front = send_queue_.front().get();
          if (front->has_data_to_send() && !front->is_blocked()) {
            stream = front;
          } else {
            front->in_send_queue = false;
            send_queue_.pop_front();
          }
        }
        std::size_t count = 0;
        std::size_t total = 0;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
        std::int64_t id = -1;
        bool fin = false;
        if (stream != nullptr) {
          count = stream->unsent_pieces(pieces);
          for (std::size_t i = 0; i < count; ++i) {
            total += pieces[i].len;
          }
          fin = stream->fin_follows(total);
          flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
          id = stream->id();
        }
        ngtcp2_ssize taken = -1;
        written = ngtcp2_conn_writev_stream(conn_, nullptr, nullptr, buffer.data(), max_payload,
                                            &taken, flags, id, pieces.data(), count, now);
        if (stream != nullptr && taken >= 0) {
          auto bytes = static_cast<std::size_t>(taken);
          stream->on_handed(bytes, fin && bytes == total);
          // Round robin: a stream with more to send goes behind the others (moved, so a lone
          // stream costs no reference counting per packet).
          if (!stream->has_data_to_send()) {
            stream->in_send_queue = false;
            send_queue_.pop_front();
          } else if (send_queue_.size() > 1) {
            send_queue_.push_back(std::move(send_queue_.front()));
            send_queue_.pop_front();
          }
        }
        if (written == NGTCP2_ERR_WRITE_MORE) {
          continue;
        }
        if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          stream->set_blocked();
          continue;
        }
        if (written == NGTCP2_ERR_STREAM_SHUT_WR || written == NGTCP2_ERR_STREAM_NOT_FOUND) {
          stream->on_send_shut(std::nullopt);
          stream->in_send_queue = false;
          send_queue_.erase_if([&](const auto& s) { return s.get() == stream; });
          continue;
        }
        if (written < 0) {
          fail(static_cast<int>(written), ngtcp2_strerror(static_cast<int>(written)));
          return true;
        }
        break;
      }
      if (written == 0) {
        break;
      }
      commit_packet(buffer, static_cast<std::size_t>(written));
      ++packets;
      // A packet that the library left short of full holds all it had to send but what waits
      // for the congestion window (and a path MTU probe, which goes with a later write): once
      // nothing of ours waits either, asking it for another packet only finds nothing, a call
      // into the library for every change a watcher is sent in one packet.
      if (static_cast<std::size_t>(written) < full_size && state_ == State::Established &&
          send_queue_.empty() && datagrams_out_.empty()) {
        break;
      }
    }
    left = !send_queue_.empty() || !datagrams_out_.empty() || packets == allowance || !room_left;
    if (left) {
      break;
    }
    unpaced = ngtcp2_conn_get_expiry(conn_);
    if (expiry_handled || *unpaced > now) {
      break;
    }
    // The library's expiry is due already. After a pass that sent nothing it nearly always is:
    // the pacing time of the packets sent before stays in the expiry, long past, until the
    // library's timers run, and the connection's timer would wake for it at once (once per
    // acknowledgement that a watcher's view brings back), only to write again and find nothing.
    // The timers run here instead, and whatever they left to send (a probe, an overdue ACK) goes
    // in a second round of this pass.
    expiry_handled = true;
    if (!handle_quic_expiry(now)) {
      return true;
    }
  }
  // Pacing starts with the first round-trip sample: before it the library paces by its
  // initial estimate of 333 ms, which would hold a client's Finished back by tens of
  // milliseconds even on loopback.
  ngtcp2_conn_stat stat{};
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  if (stat.first_rtt_sample_ts != UINT64_MAX) {
    ngtcp2_conn_update_pkt_tx_time(conn_, now);
  }
  update_deadline(unpaced);
  // A connection that stopped at its packet allowance has more to say: let it write again
  // after the others.
  if (packets == allowance) {
    schedule_write();
  }
  return room_left;
}

void ConnectionCore::on_timer() {
  auto keep = shared_from_this();
  base::Clock::time_point now = endpoint_->clock().now();
  if ((state_ == State::Closing || state_ == State::Draining) && close_deadline_ &&
      *close_deadline_ <= now) {
    finish_closed(*close_reason());
    return;
  }
  if (state_ != State::Handshaking && state_ != State::Established) {
    update_deadline();
    return;
  }
  // An acknowledgement held for an answer that did not come goes now.
  const bool hold_over = ack_hold_until_ && *ack_hold_until_ <= now;
  if (hold_over) {
    ack_hold_until_.reset();
  }
  // The deadline may be the ways' rather than the QUIC library's; the library's timers wait
  // while an acknowledgement is held, as the one due is that acknowledgement's.
  const bool quic_due = !ack_hold_until_ && quic_expiry_ <= timestamp(now);
  if (quic_due && !handle_quic_expiry(timestamp(now))) {
    return;
  }
  if (places_due_ && *places_due_ <= now) {
    offer_peer_stream_places(StreamKind::Bidi, true);
    offer_peer_stream_places(StreamKind::Uni, true);
  }
  run_probes(now);
  // Probes go into the endpoint's batch by themselves; only a timer of the QUIC library can
  // leave it something new to send. Most wakes of an established connection are its pings'.
  if (quic_due || hold_over) {
    schedule_write();
  }
  update_deadline();
}

bool ConnectionCore::handle_quic_expiry(ngtcp2_tstamp now) {
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    finish_closed(CloseReason{CloseReason::Kind::IdleTimeout, 0,
                              "nothing heard from the other endpoint for too long"});
    return false;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    finish_closed(CloseReason{CloseReason::Kind::HandshakeTimeout, 0,
                              "the other endpoint did not complete the handshake in time"});
    return false;
  }
  if (rv != 0) {
    fail(rv, ngtcp2_strerror(rv));
    return false;
  }
  return true;
}

void ConnectionCore::run_probes(base::Clock::time_point now) {
  if (state_ != State::Established || !probe_keys_) {
    return;
  }
  for (const Way& way : ways_.due_pings(now)) {
    ProbeTx tx{};
    draw_random(tx);
    send_probe(way, Ping{tx});
    ways_.on_ping_sent(way, tx, now);
  }
  on_ways_changed(ways_.update(now));
}

void ConnectionCore::send_probe(const Way& way, const ProbeMessage& message) {
  auto sealed = seal_probe(*probe_keys_, endpoint_->id(), message);
  if (!sealed) {
    log_.debug("sending a probe to {}: {}", way.remote.to_string(), sealed.error());
    return;
  }
  // A full batch loses the probe, as a full network would; the next round sends another.
  (void)endpoint_->batch().add(way, *sealed, Grouping::Alone);
}

void ConnectionCore::send_call_me() {
  auto relay = std::ranges::find_if(
      ways_.ways(), [](const WayInfo& info) { return info.way.sender->kind() == PathKind::Relay; });
  if (relay == ways_.ways().end()) {
    return;
  }
  CallMe call;
  for (const TransportAddress& address : endpoint_->own_addresses()) {
    const auto* udp = std::get_if<base::SocketAddress>(&address);
    if (udp != nullptr && call.addresses.size() < MAX_CALL_ME_ADDRESSES) {
      call.addresses.push_back(*udp);
    }
  }
  if (!call.addresses.empty()) {
    send_probe(relay->way, call);
  }
}

void ConnectionCore::on_own_addresses_changed() {
  if (state_ != State::Established || !probe_keys_) {
    return;
  }
  base::Clock::time_point now = endpoint_->clock().now();
  bool direct_answers = std::ranges::any_of(ways_.ways(), [&](const WayInfo& info) {
    return info.way.sender->kind() == PathKind::Direct && info.is_answering(now);
  });
  if (!direct_answers) {
    send_call_me();
  }
}

void ConnectionCore::probe_again() {
  if (state_ != State::Established || !probe_keys_) {
    return;
  }
  base::Clock::time_point now = endpoint_->clock().now();
  ways_.probe_again(now);
  run_probes(now);
  schedule_write();
  update_deadline();
}

void ConnectionCore::on_ways_changed(bool selected_changed) {
  if (selected_changed) {
    std::optional<Way> now_on = ways_.selected();
    auto found = std::ranges::find(ways_.ways(), *now_on, &WayInfo::way);
    log_.debug("moving to the way to {} through {}, round trip {} us", now_on->remote.to_string(),
               now_on->sender->local_address().to_string(),
               found != ways_.ways().end() && found->rtt
                   ? std::chrono::duration_cast<std::chrono::microseconds>(*found->rtt).count()
                   : 0);
  }
  update_deadline();
}

void ConnectionCore::on_peer_ping(const Way& way) {
  if (state_ != State::Established) {
    return;
  }
  base::Clock::time_point now = endpoint_->clock().now();
  if (ways_.add(way, WayOrigin::PeerPinged, now)) {
    log_.debug("the peer pinged from {}: probing that way", way.remote.to_string());
    update_deadline();
  } else if (ways_.ping_back(way, now)) {
    update_deadline();
  }
}

bool ConnectionCore::on_pong(const Way& way, const Pong& pong) {
  if (state_ != State::Established) {
    return false;
  }
  base::Clock::time_point now = endpoint_->clock().now();
  if (!ways_.on_pong(way, pong.tx, now)) {
    return false;
  }
  on_ways_changed(ways_.update(now));
  return true;
}

void ConnectionCore::on_call_me(const CallMe& call) {
  if (state_ != State::Established) {
    return;
  }
  base::Clock::time_point now = endpoint_->clock().now();
  for (const base::SocketAddress& address : call.addresses) {
    if (WaySender* sender = endpoint_->sender_for(address)) {
      (void)ways_.add(Way{sender, address}, WayOrigin::CallMe, now);
    }
  }
  update_deadline();
}

void ConnectionCore::update_deadline(std::optional<ngtcp2_tstamp> quic_expiry) {
  std::optional<base::Clock::time_point> before = deadline_;
  if (state_ == State::Closing || state_ == State::Draining) {
    deadline_ = close_deadline_;
  } else if (state_ == State::Closed || conn_ == nullptr) {
    deadline_.reset();
  } else {
    const ngtcp2_tstamp expiry = quic_expiry ? *quic_expiry : ngtcp2_conn_get_expiry(conn_);
    quic_expiry_ = expiry;
    deadline_ = expiry == UINT64_MAX ? std::nullopt : std::optional(time_of(expiry));
    if (ack_hold_until_ && (!deadline_ || *deadline_ < *ack_hold_until_)) {
      deadline_ = ack_hold_until_;
    }
    if (places_due_ && (!deadline_ || *places_due_ < *deadline_)) {
      deadline_ = places_due_;
    }
    if (state_ == State::Established) {
      if (auto probes = ways_.next_deadline(endpoint_->clock().now())) {
        const base::Clock::time_point tick = on_probe_tick(*probes);
        if (!deadline_ || tick < *deadline_) {
          deadline_ = tick;
        }
      }
    }
  }
  if (before != deadline_) {
    endpoint_->on_deadline_changed(*this);
  }
}

// Closing.

bool ConnectionCore::write_close_packet(const ngtcp2_connection_close_error& error) {
  // The endpoint checked at bind that the setting fits.
  std::array<std::uint8_t, MAX_UDP_PAYLOAD> buffer{};
  ngtcp2_ssize written = ngtcp2_conn_write_connection_close(
      conn_, nullptr, nullptr, buffer.data(), endpoint_->settings().max_udp_payload, &error,
      timestamp(endpoint_->clock().now()));
  if (written <= 0) {
    return false;
  }
  close_packet_.assign(buffer.begin(), buffer.begin() + written);
  for (const Way& way : ways_.send_ways()) {
    (void)endpoint_->batch().add(way, close_packet_, Grouping::Alone);
    tx_bytes_ += close_packet_.size();
    ++tx_packets_;
  }
  return true;
}

void ConnectionCore::close(std::uint64_t code, std::string reason) {
  if (state_ != State::Handshaking && state_ != State::Established) {
    return;
  }
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  ngtcp2_connection_close_error_set_application_error(
      &error, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  (void)write_close_packet(error);
  enter_closing(CloseReason{CloseReason::Kind::Local, code, std::move(reason)});
}

void ConnectionCore::close_for_endpoint() {
  auto keep = shared_from_this();
  if (state_ == State::Closing && !close_packet_.empty()) {
    // Our close with its code may have been lost or found the batch full; the endpoint's
    // close is its last chance.
    for (const Way& way : ways_.send_ways()) {
      (void)endpoint_->batch().add(way, close_packet_, Grouping::Alone);
    }
  }
  if (state_ == State::Handshaking || state_ == State::Established) {
    static constexpr std::string_view REASON = "endpoint closed";
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    ngtcp2_connection_close_error_set_application_error(
        &error, 0, reinterpret_cast<const std::uint8_t*>(REASON.data()), REASON.size());
    (void)write_close_packet(error);
  }
  if (state_ != State::Closed) {
    finish_closed(CloseReason{CloseReason::Kind::EndpointClosed, 0, ""});
  }
}

void ConnectionCore::on_last_handle_dropped() {
  close(0, "");
}

void ConnectionCore::abandon() {
  finish_closed(CloseReason{CloseReason::Kind::LocalError, 0, "abandoned during the handshake"});
}

void ConnectionCore::refuse() {
  refused_ = false;
  if (state_ != State::Handshaking && state_ != State::Established) {
    return;
  }
  static constexpr std::string_view TOO_MANY = "too many incoming connections";
  static constexpr std::string_view STOPPING = "the endpoint takes no new connections";
  const std::string_view reason = endpoint_->takes_connections() ? TOO_MANY : STOPPING;
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  ngtcp2_connection_close_error_set_transport_error(
      &error, NGTCP2_CONNECTION_REFUSED, reinterpret_cast<const std::uint8_t*>(reason.data()),
      reason.size());
  (void)write_close_packet(error);
  enter_closing(
      CloseReason{CloseReason::Kind::LocalError, NGTCP2_CONNECTION_REFUSED, std::string(reason)});
}

void ConnectionCore::fail(int liberr, std::string text) {
  if (state_ != State::Handshaking && state_ != State::Established) {
    return;
  }
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &error, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
  }
  log_.debug("closing on a failure: {}", text);
  (void)write_close_packet(error);
  enter_closing(CloseReason{CloseReason::Kind::LocalError, error.error_code, std::move(text)});
}

void ConnectionCore::enter_closing(CloseReason reason) {
  set_close_reason(std::move(reason));
  transition_to(State::Closing);
  close_deadline_ =
      endpoint_->clock().now() + 3 * std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn_));
  fail_pending_operations();
  update_deadline();
  schedule_write();
}

void ConnectionCore::enter_draining(CloseReason reason) {
  set_close_reason(std::move(reason));
  transition_to(State::Draining);
  close_deadline_ =
      endpoint_->clock().now() + 3 * std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn_));
  fail_pending_operations();
  update_deadline();
}

void ConnectionCore::finish_closed(CloseReason reason) {
  auto keep = shared_from_this();
  if (state_ == State::Closed) {
    return;
  }
  log_.debug("closed: {}", reason.to_string());
  set_close_reason(std::move(reason));
  transition_to(State::Closed);
  fail_pending_operations();
  deadline_.reset();
  endpoint_->on_deadline_changed(*this);
  for (const ngtcp2_cid& cid : routed_cids_) {
    endpoint_->unroute(cid);
  }
  routed_cids_.clear();
  streams_.clear();
  send_queue_.clear();
  if (conn_ != nullptr) {
    ngtcp2_conn_del(conn_);
    conn_ = nullptr;
  }
  endpoint_->forget(*this);
}

void ConnectionCore::set_close_reason(CloseReason reason) {
  std::lock_guard lock(close_mu_);
  if (!close_reason_) {
    close_reason_ = std::move(reason);
    close_reason_set_.store(true, std::memory_order_release);
  }
}

void ConnectionCore::fail_pending_operations() {
  error_code lost = lost_error();
  established_waiters_.complete_all(lost);
  accept_bidi_.complete_all(lost, std::shared_ptr<StreamCore>());
  accept_uni_.complete_all(lost, std::shared_ptr<StreamCore>());
  open_bidi_.complete_all(lost, std::shared_ptr<StreamCore>());
  open_uni_.complete_all(lost, std::shared_ptr<StreamCore>());
  datagram_read_.complete(lost, DatagramRun{});
  incoming_bidi_.clear();
  incoming_uni_.clear();
  datagrams_out_.clear();
  for (auto& [id, stream] : streams_) {
    stream->on_connection_closed();
  }
  closed_waiters_.complete_all(error_code{});
}

void ConnectionCore::transition_to(State next) {
  static constexpr std::array<const char*, 5> NAMES = {"handshaking", "established", "closing",
                                                       "draining", "closed"};
  bool allowed = false;
  switch (state_) {
  case State::Handshaking:
    allowed = next != State::Handshaking;
    break;
  case State::Established:
    allowed = next == State::Closing || next == State::Draining || next == State::Closed;
    break;
  case State::Closing:
  case State::Draining:
    allowed = next == State::Closed;
    break;
  case State::Closed:
    allowed = false;
    break;
  }
  if (!allowed) {
    // A bug of ours, never the peer's doing: every caller checks the state first.
    log_.error("bug: connection state {} cannot become {}", NAMES[static_cast<int>(state_)],
               NAMES[static_cast<int>(next)]);
    assert(false && "a connection state change that the state diagram does not allow");
    return;
  }
  log_.trace("connection {} -> {}", NAMES[static_cast<int>(state_)], NAMES[static_cast<int>(next)]);
  if (side_ == Side::Server && state_ == State::Handshaking) {
    endpoint_->on_handshake_over(*this, next == State::Established);
  }
  state_ = next;
}

// Application operations.

void ConnectionCore::start_established(DoneHandler handler) {
  if (state_ == State::Established) {
    complete_now(std::move(handler), strand(), error_code{});
    return;
  }
  if (state_ != State::Handshaking) {
    complete_now(std::move(handler), strand(), lost_error());
    return;
  }
  established_waiters_.park(
      std::move(handler), strand(), [weak = weak_from_this()](std::uint64_t generation) {
        if (auto self = weak.lock()) {
          self->established_waiters_.cancel(generation, boost::asio::error::operation_aborted);
        }
      });
}

void ConnectionCore::start_open_stream(StreamKind kind, StreamHandler handler) {
  if (state_ != State::Established) {
    complete_now(std::move(handler), strand(), lost_error(), std::shared_ptr<StreamCore>());
    return;
  }
  auto& waiting = kind == StreamKind::Bidi ? open_bidi_ : open_uni_;
  if (waiting.empty()) {
    std::int64_t id = 0;
    int rv = kind == StreamKind::Bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                                      : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
    if (rv == 0) {
      complete_now(std::move(handler), strand(), error_code{}, add_stream(id));
      return;
    }
  }
  waiting.park(std::move(handler), strand(),
               [weak = weak_from_this(), kind](std::uint64_t generation) {
                 if (auto self = weak.lock()) {
                   (kind == StreamKind::Bidi ? self->open_bidi_ : self->open_uni_)
                       .cancel(generation, boost::asio::error::operation_aborted,
                               std::shared_ptr<StreamCore>());
                 }
               });
}

void ConnectionCore::start_accept_stream(StreamKind kind, StreamHandler handler) {
  auto& queue = kind == StreamKind::Bidi ? incoming_bidi_ : incoming_uni_;
  if (!queue.empty()) {
    std::shared_ptr<StreamCore> stream = std::move(queue.front());
    queue.pop_front();
    complete_now(std::move(handler), strand(), error_code{}, std::move(stream));
    return;
  }
  if (state_ != State::Established && state_ != State::Handshaking) {
    complete_now(std::move(handler), strand(), lost_error(), std::shared_ptr<StreamCore>());
    return;
  }
  (kind == StreamKind::Bidi ? accept_bidi_ : accept_uni_)
      .park(std::move(handler), strand(),
            [weak = weak_from_this(), kind](std::uint64_t generation) {
              if (auto self = weak.lock()) {
                (kind == StreamKind::Bidi ? self->accept_bidi_ : self->accept_uni_)
                    .cancel(generation, boost::asio::error::operation_aborted,
                            std::shared_ptr<StreamCore>());
              }
            });
}

void ConnectionCore::start_read_datagrams(std::size_t most, DatagramsHandler handler) {
  if (!datagrams_in_.empty()) {
    // A reader that fell behind takes what waits in one turn, not one turn per datagram.
    complete_now(std::move(handler), strand(), error_code{}, take_datagrams(most));
    return;
  }
  if (state_ != State::Established && state_ != State::Handshaking) {
    complete_now(std::move(handler), strand(), lost_error(), DatagramRun{});
    return;
  }
  if (datagram_read_.is_parked()) {
    complete_now(std::move(handler), strand(), make_error_code(StreamError::Busy), DatagramRun{});
    return;
  }
  datagram_read_most_ = most;
  datagram_read_.park(
      std::move(handler), strand(), [weak = weak_from_this()](std::uint64_t generation) {
        auto self = weak.lock();
        if (self && self->datagram_read_.generation() == generation) {
          self->datagram_read_.complete(boost::asio::error::operation_aborted, DatagramRun{});
        }
      });
}

void ConnectionCore::start_closed(DoneHandler handler) {
  if (close_reason()) {
    complete_now(std::move(handler), strand(), error_code{});
    return;
  }
  closed_waiters_.park(
      std::move(handler), strand(), [weak = weak_from_this()](std::uint64_t generation) {
        if (auto self = weak.lock()) {
          self->closed_waiters_.cancel(generation, boost::asio::error::operation_aborted);
        }
      });
}

bool ConnectionCore::offer_datagrams(std::span<const DatagramParts> datagrams) {
  const std::lock_guard lock(offered_mu_);
  const bool first = offered_.empty();
  for (const DatagramParts& datagram : datagrams) {
    if (offered_.size() >= datagram_queue_) {
      ++offered_dropped_;
      continue;
    }
    offered_.push(datagram.head, datagram.body);
  }
  return first && !offered_.empty();
}

void ConnectionCore::queue_offered_datagrams() {
  base::note_packet_work();
  DatagramRun offered;
  {
    const std::lock_guard lock(offered_mu_);
    offered = offered_.take(offered_.size());
    datagrams_dropped_ += std::exchange(offered_dropped_, 0);
  }
  if (state_ != State::Established) {
    return;
  }
  const std::size_t room = datagram_queue_;
  const std::size_t count = offered.size();
  const std::size_t space = room - std::min(room, datagrams_out_.size());
  datagrams_dropped_ += count - datagrams_out_.add(std::move(offered), space);
  schedule_write();
}

ConnectionStats ConnectionCore::stats() const {
  ConnectionStats stats;
  if (conn_ != nullptr) {
    ngtcp2_conn_stat quic{};
    ngtcp2_conn_get_conn_stat(conn_, &quic);
    stats.smoothed_rtt = std::chrono::nanoseconds(quic.smoothed_rtt);
    stats.min_rtt = std::chrono::nanoseconds(quic.min_rtt == UINT64_MAX ? 0 : quic.min_rtt);
    stats.latest_rtt = std::chrono::nanoseconds(quic.latest_rtt);
    stats.congestion_window = quic.cwnd;
  }
  stats.tx_bytes = tx_bytes_;
  stats.rx_bytes = rx_bytes_;
  stats.tx_packets = tx_packets_;
  stats.rx_packets = rx_packets_;
  {
    const std::lock_guard lock(offered_mu_);
    stats.datagrams_dropped = datagrams_dropped_ + offered_dropped_;
  }
  std::optional<Way> selected = ways_.selected();
  base::Clock::time_point now = endpoint_->clock().now();
  for (const WayInfo& info : ways_.ways()) {
    PathStats path;
    path.kind = info.way.sender->kind();
    path.remote = info.way.remote;
    path.local = info.way.sender->local_address();
    if (const RelayUrl* relay = info.way.sender->relay_url()) {
      path.relay = *relay;
    }
    path.selected = selected && *selected == info.way && state_ != State::Closed;
    path.answering = info.is_answering(now);
    path.rtt = info.rtt.value_or(std::chrono::nanoseconds(0));
    path.tx_bytes = info.tx_bytes;
    path.rx_bytes = info.rx_bytes;
    path.tx_packets = info.tx_packets;
    path.rx_packets = info.rx_packets;
    path.pings_sent = info.pings_sent;
    path.pongs_received = info.pongs_received;
    stats.paths.push_back(path);
  }
  return stats;
}

bool ConnectionCore::uses_sender(const WaySender& sender) const {
  return std::ranges::any_of(ways_.ways(),
                             [&](const WayInfo& info) { return info.way.sender == &sender; });
}

void ConnectionCore::initiate_key_update() {
  if (state_ == State::Established) {
    (void)ngtcp2_conn_initiate_key_update(conn_, timestamp(endpoint_->clock().now()));
    schedule_write();
  }
}

void ConnectionCore::raise_peer_bidi_streams(std::uint64_t limit) {
  if (conn_ == nullptr || (state_ != State::Handshaking && state_ != State::Established)) {
    return;
  }
  // Each stream of the peer that closes gives its place back (on_peer_stream_closed), so the
  // count open at once stays what was offered plus what was raised.
  const std::uint64_t offered = peer_bidi_streams_.value_or(endpoint_->settings().max_bidi_streams);
  if (limit <= offered) {
    return;
  }
  ngtcp2_conn_extend_max_streams_bidi(conn_, limit - offered);
  peer_bidi_places_.offered += limit - offered;
  peer_bidi_streams_ = limit;
  schedule_write();
}

void ConnectionCore::keep_alive(std::chrono::milliseconds every) {
  if (conn_ == nullptr || state_ != State::Established || every.count() <= 0) {
    return;
  }
  ngtcp2_duration timeout = nanos(every);
  // The idle timeout is the shorter of the two sides' (none where one offers 0); a quiet
  // connection needs its ping well before that.
  ngtcp2_duration idle = ngtcp2_conn_get_local_transport_params(conn_)->max_idle_timeout;
  if (const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
      remote != nullptr && remote->max_idle_timeout > 0 &&
      (idle == 0 || remote->max_idle_timeout < idle)) {
    idle = remote->max_idle_timeout;
  }
  if (idle > 0) {
    timeout = std::min(timeout, idle / 2);
  }
  ngtcp2_conn_set_keep_alive_timeout(conn_, timeout);
  update_deadline();
}

ConnectionRef::~ConnectionRef() {
  boost::asio::post(core_->strand(), [core = core_] { core->on_last_handle_dropped(); });
}

} // namespace quorvel::transport::detail
