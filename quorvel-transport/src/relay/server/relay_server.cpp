#include "quorvel/transport/relay/server/relay_server.h"

#include "relay/frame_queue.h"
#include "relay/relay_stream.h"
#include "relay/relay_tasks.h"

#include "quorvel/transport/endpoint/address_discovery.h"
#include "quorvel/transport/endpoint/endpoint.h"

#include "quorvel/sys/sockets.h"

#include "quorvel/crypto/ed25519.h"
#include "quorvel/crypto/openssl_error.h"
#include "quorvel/crypto/random.h"

#include "quorvel/base/ascii_text.h"
#include "quorvel/base/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <openssl/err.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <span>
#include <unordered_map>
#include <unordered_set>

namespace quorvel::transport {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using base::ErrorKind;

namespace {

// Pause after an accept failure the system may recover from (out of descriptors).
constexpr std::chrono::milliseconds ACCEPT_RETRY{50};
// How long the discovery service waits for a client to close after it answered.
constexpr std::chrono::seconds DISCOVERY_LINGER{10};
// Remembered routes and absence notices per session; past this they start over.
constexpr std::size_t MAX_ROUTE_CACHE = 1024;
constexpr std::size_t MAX_SENDERS = 65536;

inline constexpr std::string_view REFUSED_PROOF = "the endpoint id proof does not verify";
inline constexpr std::string_view REFUSED_FULL = "this relay serves as many devices as it can";
inline constexpr std::string_view CLOSE_TAKEN_OVER =
    "another connection of this endpoint id took over";
inline constexpr std::string_view CLOSE_SHUTDOWN = "the relay is shutting down";
// The content type of the relay's own answers.
inline constexpr std::string_view PLAIN_TEXT = "text/plain; charset=utf-8";

// Whether a comma-separated header value lists `token`, case-insensitively.
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
      item.remove_prefix(1);
    }
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
      item.remove_suffix(1);
    }
    if (base::ascii_equal_ignoring_case(item, token)) {
      return true;
    }
    if (comma == std::string_view::npos) {
      break;
    }
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool asks_for_relay(const RelayRequest& request) {
  if (request.method != "GET") {
    return false;
  }
  bool upgrade = false;
  for (std::string_view value : request.header_values("Upgrade")) {
    upgrade = upgrade || has_token(value, RELAY_UPGRADE_PROTOCOL);
  }
  bool connection = false;
  for (std::string_view value : request.header_values("Connection")) {
    connection = connection || has_token(value, "upgrade");
  }
  return upgrade && connection;
}

// Accept failures that pass: the system ran short of descriptors or memory, or a client
// gave up before it was accepted.
bool is_transient(const boost::system::error_code& error) {
  namespace errc = boost::system::errc;
  return error == errc::too_many_files_open || error == errc::too_many_files_open_in_system ||
         error == errc::no_buffer_space || error == errc::not_enough_memory ||
         error == boost::asio::error::connection_aborted || error == errc::connection_reset ||
         error == errc::protocol_error;
}

using detail::encode_own_frame;

} // namespace

std::vector<std::string_view> RelayRequest::header_values(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [field, value] : headers) {
    if (base::ascii_equal_ignoring_case(field, name)) {
      values.push_back(value);
    }
  }
  return values;
}

std::string_view RelayRequest::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

namespace detail {

class RelayConnection;

// What an accepted connection turned out to be, when it did not fail.
enum class ConnectionUse { RelaySession, AnsweredHttp };

// Who is to blame when a connection ends before its relay session, the reason of such an
// error; it sets how loud the one log line about it is. An error without it is the client's:
// it went away, spoke no HTTP or sent a bad proof, which any client can do at will (debug).
enum class EstablishFault {
  // The relay refused the device: the access hook, a proof that does not verify, a full relay.
  Refusal,
  // The relay could not do its part.
  Relay,
};

struct Listener {
  tcp::acceptor acceptor;
  bool tls = false;
  bool serves_relay = false;
};

class RelayServerCore : public std::enable_shared_from_this<RelayServerCore> {
public:
  RelayServerCore(asio::any_io_executor executor, RelayServerConfig config)
      : executor_(executor), config_(std::move(config)),
        clock_(config_.clock != nullptr ? *config_.clock : base::SystemClock::instance()),
        log_(std::string(RELAY_SERVER_LOG_TARGET)), stopped_bell_(executor, 0),
        all_ended_bell_(executor, 1) {}

  base::Result<void> bind();
  void start();
  asio::awaitable<base::Result<void>> stopped();
  asio::awaitable<base::Result<void>> shutdown(std::chrono::milliseconds grace);
  void stop_now();
  RelayServerCounters counters() const;

  // Called by connections, from their strands.
  std::shared_ptr<RelayConnection> find_client(const EndpointId& id);
  // Makes `connection` the client of `id`; gives the one it replaced, if any. Fails when the
  // relay is full.
  base::Result<std::shared_ptr<RelayConnection>>
  register_client(const EndpointId& id, const std::shared_ptr<RelayConnection>& connection);
  // Whether the entry of `id` was `connection`, which it no longer is.
  bool unregister_client(const EndpointId& id, const RelayConnection* connection);
  void connection_ended(RelayConnection* connection);

  const RelayServerConfig& config() const { return config_; }
  base::Clock& clock() { return clock_; }
  const base::log::Logger& log() const { return log_; }
  bool has_https() const { return config_.https_bind.has_value(); }

  std::atomic<std::uint64_t> ended_connections{0};
  std::atomic<std::uint64_t> unused_connections{0};
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> packets_forwarded{0};
  std::atomic<std::uint64_t> bytes_forwarded{0};
  std::atomic<std::uint64_t> packets_dropped{0};
  std::atomic<std::uint64_t> packets_to_absent{0};
  std::atomic<std::uint64_t> discovery_answers{0};
  std::atomic<std::size_t> pending{0};

  std::optional<base::SocketAddress> http_address;
  std::optional<base::SocketAddress> https_address;
  std::optional<base::SocketAddress> discovery_address;
  std::optional<RelayDiscovery> discovery;

private:
  using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  asio::awaitable<void> accept_loop(Listener& listener, asio::strand<asio::any_io_executor> strand);
  asio::awaitable<void> discovery_loop();
  asio::awaitable<void> answer_discovery(Incoming incoming);
  void task_started();
  void task_ended();
  // An accept loop or the discovery loop ended; `failure` when an exception escaped it.
  void service_ended(std::optional<base::Error> failure);
  void finish(base::Result<void> outcome);

  asio::any_io_executor executor_;
  RelayServerConfig config_;
  base::Clock& clock_;
  base::log::Logger log_;

  // Set before start; the listeners then belong to their accept loops' strands.
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::vector<asio::strand<asio::any_io_executor>> listener_strands_;
  std::optional<Endpoint> discovery_endpoint_;

  // Closed when the server has stopped: the broadcast to `stopped` waiters.
  Bell stopped_bell_;
  Bell all_ended_bell_;
  std::atomic<std::size_t> live_tasks_{0};

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::unordered_map<EndpointId, std::shared_ptr<RelayConnection>> clients_;
  std::unordered_map<const RelayConnection*, std::shared_ptr<RelayConnection>> connections_;
  bool stopping_ = false;
  std::optional<base::Result<void>> outcome_;

  friend class RelayConnection;
};

// One accepted TCP connection: TLS, the HTTP request, and for a device the relay session.
// Everything runs on its strand; other sessions reach it only through its queue, its
// senders list and posted stops.
class RelayConnection : public std::enable_shared_from_this<RelayConnection> {
public:
  RelayConnection(std::shared_ptr<RelayServerCore> core, asio::strand<asio::any_io_executor> strand,
                  tcp::socket socket, bool tls, bool serves_relay)
      : core_(std::move(core)), strand_(strand), socket_(std::move(socket)), tls_(tls),
        serves_relay_(serves_relay), queue_(strand, core_->config().limits.client_queue_frames,
                                            core_->config().limits.client_queue_bytes),
        serial_(next_serial()) {}

  asio::awaitable<void> run();

  // From any thread.
  void post_close(std::string_view reason) {
    asio::post(strand_, [self = shared_from_this(), reason = std::string(reason)] {
      self->close_gracefully(reason);
    });
  }
  void post_abort() {
    asio::post(strand_, [self = shared_from_this()] { self->abort(); });
  }
  bool deliver(base::ByteView frame, FrameQueue::Priority priority = FrameQueue::Priority::Packet) {
    return queue_.push(frame, priority);
  }
  // A packet from `from`, encoded straight into this session's queue.
  bool deliver_packet(const EndpointId& from, base::ByteView packet) {
    return queue_.push_packet(RelayFrameType::RecvPacket, from, packet);
  }
  void note_sender(const EndpointId& id) {
    std::lock_guard lock(senders_mu_);
    if (senders_.size() < MAX_SENDERS) {
      senders_.insert(id);
    }
  }
  bool has_ended() const { return ended_.load(std::memory_order_acquire); }
  std::uint64_t serial() const { return serial_; }
  // On the strand: whether `run` handed the connection to its session loops.
  bool session_started() const { return loops_running_ > 0 || session_ended_; }

private:
  static std::uint64_t next_serial() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
  }

  // From the accepted socket to a registered relay client, or to the answer of a request that
  // is not for the relay. Fails with the step that ended it as context, and with
  // EstablishFault as the reason when the client is not the one to blame.
  asio::awaitable<base::Result<ConnectionUse>> establish();
  // The steps of `establish`, in order.
  asio::awaitable<base::Result<void>> start_stream();
  asio::awaitable<base::Result<RelayRequest>> read_request(boost::beast::flat_buffer& buffer);
  // Answers a request that does not ask for the relay: the health and captive checks, the
  // program's handler, or 404.
  asio::awaitable<base::Result<void>> answer_other_request(const RelayRequest& request);
  asio::awaitable<base::Result<void>> check_access(const RelayRequest& request);
  // Switches to the relay protocol; what the client sent after its request goes to the frames.
  asio::awaitable<base::Result<void>> upgrade(const boost::beast::flat_buffer& buffer);
  // Challenges the client and checks the proof of its endpoint id, which it gives.
  asio::awaitable<base::Result<EndpointId>> prove_id();
  // Registers the proven id as this connection's, taking over from an older session of it.
  asio::awaitable<base::Result<void>> register_client();
  // Sends a Close frame with `reason` to a device refused after the upgrade.
  asio::awaitable<void> send_refusal(std::string_view reason);
  // Logs, once, why `establish` failed.
  void log_establish_failure(const base::Error& error);

  asio::awaitable<base::Result<void>>
  answer_http(const RelayRequest& request, unsigned status, std::string_view body,
              std::span<const std::pair<std::string, std::string>> extra,
              std::string_view content_type);
  // The next frame; fails with kind InvalidData when the framing is lost, else as
  // `stream_error` when the stream ends.
  asio::awaitable<base::Result<RawRelayFrame>> read_frame();
  // Reads what the stream has into the frame reader.
  asio::awaitable<base::Result<void>> read_more();
  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  asio::awaitable<void> watch_loop();
  bool handle(const RawRelayFrame& raw);
  void forward(const EndpointId& to, base::ByteView packet);
  // Queues `packet` for `dest` and counts it, forwarded or dropped at a full queue; whether it
  // was queued.
  bool forward_to(RelayConnection& dest, base::ByteView packet);
  std::shared_ptr<RelayConnection> route(const EndpointId& to);
  void close_gracefully(std::string_view reason);
  void abort();
  void loop_ended();
  void end_session();

  std::shared_ptr<RelayServerCore> core_;
  asio::strand<asio::any_io_executor> strand_;
  tcp::socket socket_; // until the stream takes it
  std::optional<RelayStream> stream_;
  const bool tls_;
  const bool serves_relay_;
  FrameQueue queue_;
  const std::uint64_t serial_;

  // On the strand.
  RelayFrameReader reader_;
  EndpointId id_;
  bool is_client_ = false;
  bool closing_ = false;
  int loops_running_ = 0;
  bool session_ended_ = false;
  base::Clock::time_point last_received_{};
  base::Clock::time_point last_sent_{};
  base::Clock::time_point write_started_{};
  bool writing_ = false;
  asio::cancellation_signal watch_signal_;
  std::unordered_map<EndpointId, std::weak_ptr<RelayConnection>> routes_;
  // The destination of the last packet forwarded from the current read, and its id; reset
  // before each read, so that it never outlives the read's frames.
  std::shared_ptr<RelayConnection> read_dest_;
  EndpointId read_dest_to_;
  // Destinations this session told that it sends to them, by their serial.
  std::unordered_map<EndpointId, std::uint64_t> told_;
  std::unordered_set<EndpointId> absent_told_;
  base::log::Logger log_{std::string(RELAY_SERVER_LOG_TARGET)};

  std::atomic<bool> ended_{false};
  std::mutex senders_mu_;
  // Guarded by senders_mu_: ids that sent packets to this client, told when it leaves.
  std::unordered_set<EndpointId> senders_;
};

// ---------------------------------------------------------------------------------------
// RelayConnection

asio::awaitable<void> RelayConnection::run() {
  RelayServerCore& core = *core_;
  base::SocketAddress remote;
  boost::system::error_code ignored;
  if (auto endpoint = socket_.remote_endpoint(ignored); !ignored) {
    remote = from_tcp_endpoint(endpoint);
  }
  log_ = log_.with("remote", remote.to_string());
  bool established = false;
  {
    // Everything up to a proven id must finish in time, or the connection closes: that bounds
    // what idle or slow clients (and a flood of them) can hold.
    Deadline deadline(strand_, core.clock(), core.config().limits.establish_timeout,
                      [self = shared_from_this()] { self->abort(); });
    base::Result<ConnectionUse> outcome = co_await establish();
    deadline.disarm();
    if (!outcome) {
      log_establish_failure(outcome.error());
    }
    established = outcome && *outcome == ConnectionUse::RelaySession && !deadline.expired();
  }
  core.pending.fetch_sub(1, std::memory_order_relaxed);
  if (!established) {
    if (is_client_) {
      core.unregister_client(id_, this);
    }
    core.unused_connections.fetch_add(1, std::memory_order_relaxed);
    if (stream_) {
      stream_->close();
    } else {
      socket_.close(ignored);
    }
    ended_.store(true, std::memory_order_release);
    co_return;
  }

  // The session: three loops on this strand; the first to end ends the others.
  last_received_ = last_sent_ = core.clock().now();
  loops_running_ = 3;
  auto self = shared_from_this();
  spawn_task(strand_, nullptr, "relay session reader", read_loop(), [self] { self->loop_ended(); });
  spawn_task(strand_, nullptr, "relay session writer", write_loop(),
             [self] { self->loop_ended(); });
  spawn_task(strand_, &watch_signal_, "relay session watch", watch_loop(),
             [self] { self->loop_ended(); });
}

asio::awaitable<base::Result<ConnectionUse>> RelayConnection::establish() {
  if (auto started = co_await start_stream(); !started) {
    co_return started.error();
  }
  boost::beast::flat_buffer buffer(core_->config().limits.max_request_head);
  auto request = co_await read_request(buffer);
  if (!request) {
    co_return request.error();
  }
  if (!serves_relay_ || !asks_for_relay(*request)) {
    if (auto answered = co_await answer_other_request(*request); !answered) {
      co_return answered.error();
    }
    co_return ConnectionUse::AnsweredHttp;
  }
  if (auto admitted = co_await check_access(*request); !admitted) {
    co_return admitted.error();
  }
  if (auto upgraded = co_await upgrade(buffer); !upgraded) {
    co_return upgraded.error();
  }
  auto proved = co_await prove_id();
  if (!proved) {
    co_return proved.error();
  }
  id_ = *proved;
  log_ = log_.with("peer", id_.short_id());
  if (auto registered = co_await register_client(); !registered) {
    co_return registered.error();
  }
  log_.info("relay client connected");
  co_return ConnectionUse::RelaySession;
}

asio::awaitable<base::Result<void>> RelayConnection::start_stream() {
  if (!tls_) {
    stream_.emplace(std::move(socket_));
    co_return base::ok();
  }
  crypto::SslCtxPtr ctx = core_->config().tls->current();
  SSL* ssl = SSL_new(ctx.get());
  if (ssl == nullptr) {
    co_return crypto::openssl_error()
        .context("making a TLS session")
        .with_reason(EstablishFault::Relay);
  }
  stream_.emplace(TlsStream(std::move(socket_), ssl));
  ERR_clear_error();
  auto [error] = co_await stream_->tls()->async_handshake(asio::ssl::stream_base::server,
                                                          asio::as_tuple(asio::use_awaitable));
  if (error) {
    co_return stream_error("TLS handshake", error);
  }
  co_return base::ok();
}

asio::awaitable<base::Result<RelayRequest>>
RelayConnection::read_request(boost::beast::flat_buffer& buffer) {
  const RelayServerLimits& limits = core_->config().limits;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.max_request_head));
  parser.body_limit(0);
  auto [error, read_bytes] =
      co_await http::async_read(*stream_, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (error) {
    co_return stream_error("reading the HTTP request", error);
  }
  auto& message = parser.get();
  RelayRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  boost::system::error_code ignored;
  if (auto endpoint = stream_->socket().remote_endpoint(ignored); !ignored) {
    request.remote = from_tcp_endpoint(endpoint);
  }
  co_return request;
}

asio::awaitable<base::Result<void>>
RelayConnection::answer_other_request(const RelayRequest& request) {
  if (request.method == "GET" && request.path() == RELAY_HEALTH_PATH) {
    co_return co_await answer_http(request, 200, "ok\n", {}, PLAIN_TEXT);
  }
  if (request.method == "GET" && request.path() == RELAY_CAPTIVE_CHECK_PATH) {
    co_return co_await answer_http(request, 204, "", {}, "");
  }
  if (core_->config().http_handler) {
    if (auto answer = core_->config().http_handler(request)) {
      co_return co_await answer_http(request, answer->status, answer->body, answer->headers,
                                     answer->content_type);
    }
  }
  co_return co_await answer_http(request, 404, "not found\n", {}, PLAIN_TEXT);
}

asio::awaitable<base::Result<void>> RelayConnection::check_access(const RelayRequest& request) {
  if (!core_->config().access) {
    co_return base::ok();
  }
  RelayAccess access = core_->config().access(request);
  if (access.allowed) {
    co_return base::ok();
  }
  core_->refused.fetch_add(1, std::memory_order_relaxed);
  // The refusal is the news; a device that does not wait for its answer changes nothing.
  (void)co_await answer_http(request, 403, access.reason, {}, PLAIN_TEXT);
  co_return base::Error::of_kind(ErrorKind::PermissionDenied, "{}", access.reason)
      .with_reason(EstablishFault::Refusal);
}

asio::awaitable<base::Result<void>>
RelayConnection::upgrade(const boost::beast::flat_buffer& buffer) {
  http::response<http::empty_body> switching(http::status::switching_protocols, 11);
  switching.set(http::field::upgrade, RELAY_UPGRADE_PROTOCOL);
  switching.set(http::field::connection, "Upgrade");
  auto [error, written] =
      co_await http::async_write(*stream_, switching, asio::as_tuple(asio::use_awaitable));
  if (error) {
    co_return stream_error("answering the upgrade", error);
  }
  auto rest = buffer.data();
  reader_.append(base::ByteView(static_cast<const std::uint8_t*>(rest.data()), rest.size()));
  co_return base::ok();
}

asio::awaitable<base::Result<EndpointId>> RelayConnection::prove_id() {
  ServerHelloFrame hello;
  crypto::random_bytes(hello.challenge);
  hello.flags = stream_->tls() != nullptr ? RELAY_HELLO_BIND_TLS : 0;
  base::Bytes hello_bytes = encode_own_frame(hello);
  auto [hello_error, hello_written] = co_await asio::async_write(
      *stream_, asio::buffer(hello_bytes), asio::as_tuple(asio::use_awaitable));
  if (hello_error) {
    co_return stream_error("sending the challenge", hello_error);
  }

  std::optional<ClientProofFrame> proof;
  while (!proof) {
    auto raw = co_await read_frame();
    if (!raw) {
      co_return std::move(raw.error()).context("reading the id proof");
    }
    auto frame = decode_relay_frame(*raw);
    if (!frame) {
      co_return std::move(frame.error()).context("reading the id proof");
    }
    if (!*frame) {
      continue; // a frame of a later version
    }
    auto* got = std::get_if<ClientProofFrame>(&**frame);
    if (got == nullptr) {
      co_return base::Error::of_kind(ErrorKind::InvalidData, "the first frame is not a proof");
    }
    proof = *got;
  }

  base::Bytes binding;
  if (hello.flags & RELAY_HELLO_BIND_TLS) {
    auto exported = channel_binding(*stream_);
    if (!exported) {
      co_return std::move(exported.error()).context("binding the proof to the TLS session");
    }
    binding = std::move(*exported);
  }
  auto key = crypto::Ed25519PublicKey::from_bytes(proof->id.view());
  if (proof->version != RELAY_PROTOCOL_VERSION || !key ||
      !key->verify(relay_proof_message(binding, hello.challenge), proof->signature)) {
    co_await send_refusal(REFUSED_PROOF);
    co_return base::Error::of_kind(ErrorKind::PermissionDenied, "{}", REFUSED_PROOF)
        .with_reason(EstablishFault::Refusal);
  }
  co_return proof->id;
}

asio::awaitable<base::Result<void>> RelayConnection::register_client() {
  RelayServerCore& core = *core_;
  // ServerInfo is queued before the id is registered: once it is, other sessions on other
  // threads may queue packets, and those must come after it.
  ServerInfoFrame info;
  info.keep_alive = core.config().limits.keep_alive;
  info.discovery = core.discovery;
  deliver(encode_own_frame(info), FrameQueue::Priority::Control);
  auto replaced = core.register_client(id_, shared_from_this());
  if (!replaced) {
    co_await send_refusal(REFUSED_FULL);
    co_return std::move(replaced.error()).with_reason(EstablishFault::Refusal);
  }
  is_client_ = true;
  if (*replaced) {
    (*replaced)->post_close(CLOSE_TAKEN_OVER);
  }
  co_return base::ok();
}

asio::awaitable<void> RelayConnection::send_refusal(std::string_view reason) {
  base::Bytes close = encode_own_frame(CloseFrame{std::string(reason)});
  co_await asio::async_write(*stream_, asio::buffer(close), asio::as_tuple(asio::use_awaitable));
}

void RelayConnection::log_establish_failure(const base::Error& error) {
  const EstablishFault* fault = error.reason<EstablishFault>();
  if (fault == nullptr) {
    log_.debug("no relay session: {}", error);
    return;
  }
  switch (*fault) {
  case EstablishFault::Refusal:
    log_.info("refused a device: {}", error);
    return;
  case EstablishFault::Relay:
    log_.warn("cannot serve a connection: {}", error);
    return;
  }
}

asio::awaitable<base::Result<void>>
RelayConnection::answer_http(const RelayRequest& request, unsigned status, std::string_view body,
                             std::span<const std::pair<std::string, std::string>> extra,
                             std::string_view content_type) {
  (void)request;
  http::response<http::string_body> response(static_cast<http::status>(status), 11);
  if (!content_type.empty()) {
    response.set(http::field::content_type, content_type);
  }
  response.set(http::field::connection, "close");
  response.set(http::field::cache_control, "no-store");
  for (const auto& [name, value] : extra) {
    response.set(name, value);
  }
  response.body() = std::string(body);
  response.prepare_payload();
  auto [error, written] =
      co_await http::async_write(*stream_, response, asio::as_tuple(asio::use_awaitable));
  if (error) {
    co_return stream_error("answering an HTTP request", error);
  }
  co_return base::ok();
}

asio::awaitable<base::Result<RawRelayFrame>> RelayConnection::read_frame() {
  for (;;) {
    auto next = reader_.next();
    if (!next) {
      co_return next.error();
    }
    if (*next) {
      co_return **next;
    }
    if (auto read = co_await read_more(); !read) {
      co_return read.error();
    }
  }
}

asio::awaitable<base::Result<void>> RelayConnection::read_more() {
  if (const boost::system::error_code error = co_await stream_->read_into(reader_)) {
    co_return stream_error("reading a frame", error);
  }
  last_received_ = core_->clock().now();
  co_return base::ok();
}

asio::awaitable<void> RelayConnection::read_loop() {
  for (;;) {
    // The frames of one read are handled in one go, without a turn of a coroutine each.
    auto next = reader_.next();
    if (!next) {
      log_.debug("{}", next.error()); // the stream lost its framing
      break;
    }
    if (*next) {
      if (!handle(**next)) {
        break;
      }
      continue;
    }
    // The destination is looked up again after the read, and no ended session is held.
    read_dest_.reset();
    if (auto read = co_await read_more(); !read) {
      break; // a stream that ends is how a session ends
    }
  }
  read_dest_.reset();
  abort();
}

bool RelayConnection::handle(const RawRelayFrame& raw) {
  // The hot path first: a packet needs no decoding beyond its id.
  if (raw.type == static_cast<std::uint8_t>(RelayFrameType::SendPacket) &&
      raw.payload.size() >= EndpointId::SIZE) {
    EndpointId::Array to;
    std::memcpy(to.data(), raw.payload.data(), to.size());
    forward(EndpointId(to), raw.payload.subspan(EndpointId::SIZE));
    return true;
  }
  auto frame = decode_relay_frame(raw);
  if (!frame) {
    log_.debug("{}", frame.error());
    return false;
  }
  if (!*frame) {
    return true; // a frame of a later version
  }
  if (auto* ping = std::get_if<PingFrame>(&**frame)) {
    deliver(encode_own_frame(PongFrame{ping->data}), FrameQueue::Priority::Control);
    return true;
  }
  if (std::holds_alternative<KeepAliveFrame>(**frame)) {
    return true;
  }
  if (auto* close = std::get_if<CloseFrame>(&**frame)) {
    log_.debug("the client closed: {}", close->reason);
    return false;
  }
  log_.debug("a client sent a frame only a relay sends");
  return false;
}

std::shared_ptr<RelayConnection> RelayConnection::route(const EndpointId& to) {
  if (auto it = routes_.find(to); it != routes_.end()) {
    if (auto dest = it->second.lock(); dest && !dest->has_ended()) {
      return dest;
    }
    routes_.erase(it);
  }
  auto dest = core_->find_client(to);
  if (dest) {
    if (routes_.size() >= MAX_ROUTE_CACHE) {
      routes_.clear();
    }
    routes_.emplace(to, dest);
  }
  return dest;
}

void RelayConnection::forward(const EndpointId& to, base::ByteView packet) {
  RelayServerCore& core = *core_;
  if (read_dest_ && read_dest_to_ == to && !read_dest_->has_ended()) {
    // The packets of one read nearly always go to one destination: the lookups and the
    // bookkeeping of the first hold for the rest.
    forward_to(*read_dest_, packet);
    return;
  }
  std::shared_ptr<RelayConnection> dest = route(to);
  if (!dest) {
    core.packets_to_absent.fetch_add(1, std::memory_order_relaxed);
    // Tell the sender once per absent id, not once per packet.
    if (absent_told_.size() >= MAX_ROUTE_CACHE) {
      absent_told_.clear();
    }
    if (absent_told_.insert(to).second) {
      deliver(encode_own_frame(PeerGoneFrame{to, PeerGoneReason::NotHere}),
              FrameQueue::Priority::Control);
    }
    return;
  }
  absent_told_.erase(to);
  if (!forward_to(*dest, packet)) {
    return;
  }
  read_dest_ = dest;
  read_dest_to_ = to;
  // The receiver learns once per session of ours that we send to it, for its peer-gone
  // notice when it leaves.
  auto [told, inserted] = told_.try_emplace(to, dest->serial());
  if (inserted || told->second != dest->serial()) {
    told->second = dest->serial();
    dest->note_sender(id_);
    if (told_.size() > MAX_ROUTE_CACHE) {
      told_.clear();
    }
  }
}

bool RelayConnection::forward_to(RelayConnection& dest, base::ByteView packet) {
  RelayServerCore& core = *core_;
  if (!dest.deliver_packet(id_, packet)) {
    core.packets_dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  core.packets_forwarded.fetch_add(1, std::memory_order_relaxed);
  core.bytes_forwarded.fetch_add(packet.size(), std::memory_order_relaxed);
  return true;
}

asio::awaitable<void> RelayConnection::write_loop() {
  std::vector<base::Bytes> batch;
  while (co_await queue_.wait_frames()) {
    queue_.take(batch);
    write_started_ = core_->clock().now();
    writing_ = true;
    const boost::system::error_code error = co_await stream_->write_frames(batch);
    writing_ = false;
    queue_.recycle(batch);
    last_sent_ = core_->clock().now();
    if (error) {
      break;
    }
  }
  // Ends the session after a graceful close too, once the Close frame is out.
  abort();
}

asio::awaitable<void> RelayConnection::watch_loop() {
  const RelayServerLimits& limits = core_->config().limits;
  base::Clock& clock = core_->clock();
  auto keep_alive = std::max<base::Clock::duration>(limits.keep_alive, std::chrono::seconds(1));
  auto tick = std::min<base::Clock::duration>(keep_alive, limits.write_timeout) / 2;
  for (;;) {
    auto waited = co_await clock.wait_for(tick);
    if (!waited || has_ended()) {
      co_return;
    }
    auto now = clock.now();
    if (writing_ && now - write_started_ > limits.write_timeout) {
      log_.info("relay client stopped reading");
      break;
    }
    if (now - last_received_ > RELAY_SILENCE_FACTOR * keep_alive) {
      log_.info("relay client fell silent");
      break;
    }
    if (now - last_sent_ >= keep_alive && !writing_) {
      deliver(encode_own_frame(KeepAliveFrame{}), FrameQueue::Priority::Control);
    }
  }
  abort();
}

void RelayConnection::close_gracefully(std::string_view reason) {
  if (has_ended() || closing_) {
    return;
  }
  closing_ = true;
  if (!is_client_ || !stream_) {
    abort();
    return;
  }
  deliver(encode_own_frame(CloseFrame{std::string(reason)}), FrameQueue::Priority::Control);
  queue_.close(); // the writer sends what is queued, then ends the session
}

void RelayConnection::abort() {
  if (ended_.exchange(true, std::memory_order_acq_rel)) {
    return;
  }
  if (stream_) {
    stream_->close();
  } else {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
  queue_.close();
  watch_signal_.emit(asio::cancellation_type::terminal);
}

void RelayConnection::loop_ended() {
  if (--loops_running_ == 0) {
    session_ended_ = true;
    end_session();
  }
}

void RelayConnection::end_session() {
  RelayServerCore& core = *core_;
  bool was_current = core.unregister_client(id_, this);
  if (was_current) {
    std::unordered_set<EndpointId> senders;
    {
      std::lock_guard lock(senders_mu_);
      senders.swap(senders_);
    }
    base::Bytes gone = encode_own_frame(PeerGoneFrame{id_, PeerGoneReason::Disconnected});
    for (const EndpointId& sender : senders) {
      if (auto peer = core.find_client(sender)) {
        peer->deliver(gone, FrameQueue::Priority::Control);
      }
    }
  }
  core.ended_connections.fetch_add(1, std::memory_order_relaxed);
  log_.info("relay client disconnected");
  core.connection_ended(this);
}

// ---------------------------------------------------------------------------------------
// RelayServerCore

base::Result<void> RelayServerCore::bind() {
  if (!config_.http_bind && !config_.https_bind) {
    return base::Error::of_kind(ErrorKind::InvalidInput, "a relay needs an HTTP or HTTPS address");
  }
  if (config_.https_bind && !config_.tls) {
    return base::Error::of_kind(ErrorKind::InvalidInput,
                                "a relay's HTTPS listener needs a certificate");
  }
  if (config_.limits.keep_alive <= std::chrono::milliseconds(0)) {
    return base::Error::of_kind(ErrorKind::InvalidInput, "a relay needs a keep-alive interval");
  }
  auto listen = [&](const base::SocketAddress& address, bool tls,
                    bool relay) -> base::Result<base::SocketAddress> {
    auto strand = asio::make_strand(executor_);
    auto listener = std::make_unique<Listener>(Listener{tcp::acceptor(strand), tls, relay});
    boost::system::error_code error;
    tcp::endpoint endpoint = to_tcp_endpoint(address);
    tcp::acceptor& acceptor = listener->acceptor;
    sys::open_socket(acceptor, endpoint.protocol(), error);
    if (!error) {
      acceptor.set_option(asio::socket_base::reuse_address(true), error);
    }
    if (!error && endpoint.address().is_v6()) {
      // [::] serves IPv4 too, as people expect of an "any" address.
      acceptor.set_option(asio::ip::v6_only(false), error);
      error.clear();
    }
    if (!error) {
      acceptor.bind(endpoint, error);
    }
    if (!error) {
      acceptor.listen(asio::socket_base::max_listen_connections, error);
    }
    if (error) {
      return base::Error::of_kind(ErrorKind::Io, "{}", error.message())
          .context("listening on {}", address.to_string());
    }
    base::SocketAddress bound = from_tcp_endpoint(acceptor.local_endpoint(error));
    listeners_.push_back(std::move(listener));
    listener_strands_.push_back(strand);
    return bound;
  };
  if (config_.http_bind) {
    auto bound = listen(*config_.http_bind, false, !config_.https_bind);
    if (!bound) {
      return bound.error();
    }
    http_address = *bound;
  }
  if (config_.https_bind) {
    auto bound = listen(*config_.https_bind, true, true);
    if (!bound) {
      return bound.error();
    }
    https_address = *bound;
  }
  if (config_.discovery_bind) {
    auto key = config_.discovery_key_seed ? SecretKey::from_bytes(*config_.discovery_key_seed)
                                          : SecretKey::generate();
    if (!key) {
      return std::move(key.error()).context("making the address discovery key");
    }
    RelayDiscovery info{key->public_id(), 0};
    EndpointConfig endpoint_config;
    endpoint_config.protocols = {std::string(ADDRESS_DISCOVERY_PROTOCOL)};
    endpoint_config.bind = {*config_.discovery_bind};
    endpoint_config.clock = &clock_;
    endpoint_config.transport.idle_timeout = std::chrono::seconds(15);
    auto endpoint = Endpoint::bind(executor_, std::move(*key), std::move(endpoint_config));
    if (!endpoint) {
      return std::move(endpoint.error())
          .context("listening on {} (UDP)", config_.discovery_bind->to_string());
    }
    auto addresses = endpoint->local_addresses();
    discovery_address = addresses.front();
    info.port = discovery_address->port;
    discovery = info;
    discovery_endpoint_ = std::move(*endpoint);
  }
  return base::ok();
}

void RelayServerCore::start() {
  auto self = shared_from_this();
  for (std::size_t i = 0; i < listeners_.size(); ++i) {
    task_started();
    spawn_task(
        listener_strands_[i], nullptr, "relay accept loop",
        accept_loop(*listeners_[i], listener_strands_[i]),
        [self](std::optional<base::Error> failure) { self->service_ended(std::move(failure)); });
  }
  if (discovery_endpoint_) {
    task_started();
    spawn_task(
        executor_, nullptr, "relay address discovery", discovery_loop(),
        [self](std::optional<base::Error> failure) { self->service_ended(std::move(failure)); });
  }
  log_.info("relay serving{}{}{}",
            http_address ? fmt::format(" http on {}", http_address->to_string()) : "",
            https_address ? fmt::format(" https on {}", https_address->to_string()) : "",
            discovery_address
                ? fmt::format(" address discovery on {} (UDP)", discovery_address->to_string())
                : "");
}

asio::awaitable<void> RelayServerCore::accept_loop(Listener& listener,
                                                   asio::strand<asio::any_io_executor> strand) {
  (void)strand;
  const RelayServerLimits& limits = config_.limits;
  for (;;) {
    auto connection_strand = asio::make_strand(executor_);
    auto [error, socket] = co_await sys::accept_socket(listener.acceptor, connection_strand);
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        break;
      }
    }
    if (error) {
      if (is_transient(error)) {
        log_.warn("accepting a connection: {}", error.message());
        (void)co_await clock_.wait_for(ACCEPT_RETRY);
        continue;
      }
      finish(base::Error::of_kind(ErrorKind::Io, "{}", error.message())
                 .context("accepting connections"));
      break;
    }
    if (pending.load(std::memory_order_relaxed) >= limits.max_pending) {
      // A flood: shed it here rather than let it hold memory and handshakes.
      boost::system::error_code ignored;
      socket.close(ignored);
      unused_connections.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    socket.set_option(tcp::no_delay(true), error);
    pending.fetch_add(1, std::memory_order_relaxed);
    auto connection =
        std::make_shared<RelayConnection>(shared_from_this(), connection_strand, std::move(socket),
                                          listener.tls, listener.serves_relay);
    {
      std::lock_guard lock(mu_);
      connections_.emplace(connection.get(), connection);
    }
    task_started();
    spawn_task(connection_strand, nullptr, "relay connection", connection->run(),
               [self = shared_from_this(), connection] {
                 // A session ends through end_session once its loops have.
                 if (!connection->session_started()) {
                   self->connection_ended(connection.get());
                 }
               });
  }
}

asio::awaitable<void> RelayServerCore::discovery_loop() {
  for (;;) {
    auto incoming = co_await discovery_endpoint_->accept();
    if (!incoming) {
      break;
    }
    task_started();
    spawn_task(executor_, nullptr, "relay address discovery answer",
               answer_discovery(std::move(*incoming)),
               [self = shared_from_this()] { self->task_ended(); });
  }
}

asio::awaitable<void> RelayServerCore::answer_discovery(Incoming incoming) {
  using namespace boost::asio::experimental::awaitable_operators;
  base::SocketAddress seen = incoming.remote_address();
  seen.ip = seen.ip.unmapped();
  auto connection = co_await incoming.established();
  if (!connection) {
    co_return;
  }
  auto stream = co_await connection->open_uni();
  if (!stream) {
    co_return;
  }
  base::Bytes answer = encode_discovery_answer(seen);
  auto [error, written] = co_await asio::async_write(*stream, asio::buffer(answer),
                                                     asio::as_tuple(asio::use_awaitable));
  if (error || !co_await stream->finish()) {
    co_return;
  }
  discovery_answers.fetch_add(1, std::memory_order_relaxed);
  // The client closes once it has read the answer; closing first could lose it.
  (void)co_await (connection->closed() || clock_.wait_for(DISCOVERY_LINGER));
  connection->close(0, "answered");
}

std::shared_ptr<RelayConnection> RelayServerCore::find_client(const EndpointId& id) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(id);
  return it == clients_.end() ? nullptr : it->second;
}

base::Result<std::shared_ptr<RelayConnection>>
RelayServerCore::register_client(const EndpointId& id,
                                 const std::shared_ptr<RelayConnection>& connection) {
  std::lock_guard lock(mu_);
  if (stopping_) {
    return base::Error::of_kind(ErrorKind::Cancelled, "the relay is shutting down");
  }
  auto it = clients_.find(id);
  if (it == clients_.end() && config_.limits.max_clients != 0 &&
      clients_.size() >= config_.limits.max_clients) {
    return base::Error::of_kind(ErrorKind::Busy, "{} clients are the limit",
                                config_.limits.max_clients);
  }
  std::shared_ptr<RelayConnection> replaced;
  if (it != clients_.end()) {
    replaced = std::move(it->second);
    it->second = connection;
  } else {
    clients_.emplace(id, connection);
  }
  return replaced;
}

bool RelayServerCore::unregister_client(const EndpointId& id, const RelayConnection* connection) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(id);
  if (it == clients_.end() || it->second.get() != connection) {
    return false;
  }
  clients_.erase(it);
  return true;
}

void RelayServerCore::connection_ended(RelayConnection* connection) {
  {
    std::lock_guard lock(mu_);
    connections_.erase(connection);
  }
  task_ended();
}

void RelayServerCore::service_ended(std::optional<base::Error> failure) {
  // A relay that no longer accepts on one of its listeners, or no longer answers discovery,
  // only seems to serve: it stops, so that its owner learns of it.
  if (failure) {
    finish(std::move(*failure).with_reason(RelayServerTaskFailed{}));
  }
  task_ended();
}

void RelayServerCore::task_started() {
  live_tasks_.fetch_add(1, std::memory_order_relaxed);
}

void RelayServerCore::task_ended() {
  if (live_tasks_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    all_ended_bell_.try_send(boost::system::error_code());
  }
}

void RelayServerCore::finish(base::Result<void> outcome) {
  {
    std::lock_guard lock(mu_);
    if (outcome_) {
      return;
    }
    outcome_ = std::move(outcome);
  }
  stop_now();
  stopped_bell_.close();
}

void RelayServerCore::stop_now() {
  std::vector<std::shared_ptr<RelayConnection>> connections;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (const auto& [key, connection] : connections_) {
      connections.push_back(connection);
    }
  }
  for (std::size_t i = 0; i < listeners_.size(); ++i) {
    asio::post(listener_strands_[i], [self = shared_from_this(), listener = listeners_[i].get()] {
      boost::system::error_code ignored;
      listener->acceptor.close(ignored);
    });
  }
  for (const auto& connection : connections) {
    connection->post_close(CLOSE_SHUTDOWN);
  }
}

asio::awaitable<base::Result<void>> RelayServerCore::stopped() {
  co_await stopped_bell_.async_receive(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(mu_);
  co_return outcome_.value_or(base::Result<void>(
      base::Error::of_kind(ErrorKind::Cancelled, "waiting for the relay to stop")));
}

asio::awaitable<base::Result<void>> RelayServerCore::shutdown(std::chrono::milliseconds grace) {
  using namespace boost::asio::experimental::awaitable_operators;
  {
    std::lock_guard lock(mu_);
    if (outcome_) {
      co_return base::ok();
    }
  }
  stop_now();
  if (discovery_endpoint_) {
    co_await discovery_endpoint_->close();
  }
  auto deadline = clock_.now() + grace;
  bool abandoned = false;
  while (live_tasks_.load(std::memory_order_acquire) != 0) {
    auto got = co_await (all_ended_bell_.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         clock_.wait_until(deadline));
    if (got.index() == 1) {
      abandoned = live_tasks_.load(std::memory_order_acquire) != 0;
      break;
    }
  }
  if (abandoned) {
    // Sessions that did not end in time: their streams close now; their tasks end with the
    // io_context.
    std::vector<std::shared_ptr<RelayConnection>> connections;
    {
      std::lock_guard lock(mu_);
      for (const auto& [key, connection] : connections_) {
        connections.push_back(connection);
      }
    }
    for (const auto& connection : connections) {
      connection->post_abort();
    }
  }
  base::Result<void> outcome = abandoned
                                   ? base::Result<void>(base::Error::of_kind(
                                         ErrorKind::TimedOut, "{} relay tasks did not end in time",
                                         live_tasks_.load(std::memory_order_acquire)))
                                   : base::ok();
  finish(outcome);
  co_return outcome;
}

RelayServerCounters RelayServerCore::counters() const {
  RelayServerCounters c;
  c.ended_connections = ended_connections.load(std::memory_order_relaxed);
  c.unused_connections = unused_connections.load(std::memory_order_relaxed);
  c.refused = refused.load(std::memory_order_relaxed);
  {
    std::lock_guard lock(mu_);
    c.clients = clients_.size();
  }
  c.packets_forwarded = packets_forwarded.load(std::memory_order_relaxed);
  c.bytes_forwarded = bytes_forwarded.load(std::memory_order_relaxed);
  c.packets_dropped = packets_dropped.load(std::memory_order_relaxed);
  c.packets_to_absent = packets_to_absent.load(std::memory_order_relaxed);
  c.discovery_answers = discovery_answers.load(std::memory_order_relaxed);
  return c;
}

} // namespace detail

// ---------------------------------------------------------------------------------------
// RelayServer

base::Result<std::unique_ptr<RelayServer>> RelayServer::start(asio::any_io_executor executor,
                                                              RelayServerConfig config) {
  auto core = std::make_shared<detail::RelayServerCore>(executor, std::move(config));
  if (auto bound = core->bind(); !bound) {
    return bound.error();
  }
  core->start();
  return std::make_unique<RelayServer>(std::move(core));
}

RelayServer::RelayServer(std::shared_ptr<detail::RelayServerCore> core) : core_(std::move(core)) {}

RelayServer::~RelayServer() {
  core_->stop_now();
}

std::optional<base::SocketAddress> RelayServer::http_address() const {
  return core_->http_address;
}
std::optional<base::SocketAddress> RelayServer::https_address() const {
  return core_->https_address;
}
std::optional<base::SocketAddress> RelayServer::discovery_address() const {
  return core_->discovery_address;
}
std::optional<RelayDiscovery> RelayServer::discovery() const {
  return core_->discovery;
}

asio::awaitable<base::Result<void>> RelayServer::stopped() {
  auto core = core_;
  co_return co_await core->stopped();
}

asio::awaitable<base::Result<void>> RelayServer::shutdown(std::chrono::milliseconds grace) {
  auto core = core_;
  co_return co_await core->shutdown(grace);
}

RelayServerCounters RelayServer::counters() const {
  return core_->counters();
}

} // namespace quorvel::transport
