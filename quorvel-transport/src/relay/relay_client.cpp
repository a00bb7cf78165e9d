#include "quorvel/transport/relay/relay_client.h"

#include "relay/frame_queue.h"
#include "relay/relay_stream.h"
#include "relay/relay_tasks.h"

#include "quorvel/sys/sockets.h"
#include "quorvel/sys/udp_socket.h"

#include "quorvel/crypto/random.h"

#include "quorvel/base/ip_address.h"
#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/task_line.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace quorvel::transport {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using base::ErrorKind;

namespace {

constexpr std::string_view CLIENT_LOG = "quorvel::transport::relay::client";
constexpr std::size_t MAX_ANSWER_HEAD = 8192;
constexpr std::size_t MAX_REFUSAL_BODY = MAX_RELAY_REASON_LEN;

inline constexpr std::string_view CLOSED_HERE = "the relay session was closed by this endpoint";
inline constexpr std::string_view RELAY_SILENT = "the relay fell silent";

// The refusal text a device shows: the relay's body, without line ends and controls.
std::string refusal_text(std::string_view body) {
  std::string text;
  for (char c : body.substr(0, MAX_REFUSAL_BODY)) {
    if (c == '\r' || c == '\n' || c == '\t') {
      text.push_back(' ');
    } else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) {
      text.push_back(c);
    }
  }
  while (!text.empty() && text.back() == ' ') {
    text.pop_back();
  }
  while (!text.empty() && text.front() == ' ') {
    text.erase(text.begin());
  }
  return text;
}

std::string host_header(const RelayUrl& url) {
  std::string host = url.host();
  if (host.find(':') != std::string::npos) {
    host = "[" + host + "]";
  }
  std::uint16_t default_port = url.secure() ? 443 : 80;
  if (url.port() != default_port) {
    host += fmt::format(":{}", url.port());
  }
  return host;
}

using detail::encode_own_frame;

} // namespace

namespace detail {

class RelayClientCore : public std::enable_shared_from_this<RelayClientCore> {
public:
  RelayClientCore(asio::any_io_executor strand, RelayUrl url, EndpointId id,
                  RelayClientConfig config)
      : strand_(strand), url_(std::move(url)), id_(id), config_(std::move(config)),
        clock_(config_.clock != nullptr ? *config_.clock : base::SystemClock::instance()),
        queue_(strand, config_.send_queue_frames, config_.send_queue_bytes),
        events_(strand, std::max<std::size_t>(config_.receive_queue, 1)), closed_bell_(strand, 0),
        log_(base::log::Logger(std::string(CLIENT_LOG)).with("relay", url_.text())) {}

  asio::awaitable<base::Result<void>> establish(const SecretKey& key,
                                                base::Clock::time_point deadline);
  // The connect deadline passed: closes whatever socket connecting holds. On the strand.
  void abort_connect();
  void start_loops();

  base::Result<void> send(const EndpointId& to, base::ByteView packets, std::size_t segment);
  base::Result<std::size_t> send(std::span<const RelayPacketsOut> batch);
  asio::awaitable<base::Result<void>> wait_writable();
  asio::awaitable<base::Result<RelayEvent>> receive();
  std::optional<RelayEvent> try_receive();
  asio::awaitable<base::Result<std::chrono::nanoseconds>> ping(std::chrono::milliseconds timeout);
  void close();
  asio::awaitable<base::Error> closed();
  bool is_closed() const;
  RelayClientCounters counters() const;

  const RelayUrl& url() const { return url_; }
  const EndpointId& id() const { return id_; }
  const ServerInfoFrame& server_info() const { return server_info_; }
  const base::SocketAddress& remote() const { return remote_; }

private:
  struct PingWaiter {
    explicit PingWaiter(asio::any_io_executor executor) : bell(executor, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> bell;
  };
  using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  asio::awaitable<base::Result<std::vector<base::IpAddress>>> resolve();
  asio::awaitable<base::Result<void>> open_stream();
  asio::awaitable<base::Result<void>> upgrade();
  asio::awaitable<base::Result<RelayFrame>> read_known_frame();
  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  asio::awaitable<void> watch_loop();
  // Hands a packet frame to the packet sink, if there is one: the hot path of a busy session,
  // without a coroutine frame per packet. False for any other frame, which `handle` takes.
  bool sink_packet(const RawRelayFrame& raw);
  // Tells the sink that a read's packets are over, if it took any since it was last told.
  void end_sink_read();
  asio::awaitable<bool> handle(const RawRelayFrame& raw);
  // Writes the packet frames of `packets` straight to the stream, as far as the socket takes
  // them now; gives the bytes written. On the strand, with nothing queued or being written.
  std::size_t write_now(const EndpointId& to, base::ByteView packets, std::size_t segment,
                        std::size_t count);
  // Ends the session with `why` (the first reason given stays).
  void finish(base::Error why);
  void loop_ended();
  base::Error session_error() const;

  // The client's line (base::task_executor): a strand, or a loop that one thread runs.
  asio::any_io_executor strand_;
  const RelayUrl url_;
  const EndpointId id_;
  const RelayClientConfig config_;
  base::Clock& clock_;
  FrameQueue queue_;
  asio::experimental::concurrent_channel<void(boost::system::error_code, RelayEvent)> events_;
  Bell closed_bell_;
  base::log::Logger log_;

  // Set while connecting, then read-only.
  ServerInfoFrame server_info_;
  base::SocketAddress remote_;

  // On the strand.
  std::optional<RelayStream> stream_;
  std::optional<tcp::socket> dialing_;
  bool connect_expired_ = false;
  base::Clock::time_point connect_deadline_{};
  RelayFrameReader reader_{MAX_RELAY_FRAME_PAYLOAD, ENDPOINT_RELAY_READ_BUFFER_MAX};
  int loops_running_ = 0;
  base::Clock::time_point last_received_{};
  base::Clock::time_point last_sent_{};
  bool writing_ = false;
  // A plain session writes packets from the sender's memory while its queue is idle.
  bool writes_now_ = false;
  std::vector<base::ByteView> now_pieces_;
  // The frame heads that `now_pieces_` points into for a batch.
  std::vector<RelayPacketHead> now_heads_;
  // Packets went to the sink since its last end of a read.
  bool sunk_ = false;
  // Bytes read since the sink's read began, the waited-for read and those after it.
  std::size_t sink_read_bytes_ = 0;
  asio::cancellation_signal watch_signal_;

  std::atomic<std::uint64_t> packets_sent_{0};
  std::atomic<std::uint64_t> packets_received_{0};
  std::atomic<std::uint64_t> send_dropped_{0};
  std::atomic<bool> ended_{false};

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::optional<base::Error> close_error_;
  std::map<std::array<std::uint8_t, RELAY_PING_LEN>, std::shared_ptr<PingWaiter>> pings_;
};

asio::awaitable<base::Result<std::vector<base::IpAddress>>> RelayClientCore::resolve() {
  using namespace boost::asio::experimental::awaitable_operators;
  if (auto literal = base::IpAddress::parse(url_.host())) {
    co_return std::vector<base::IpAddress>{*literal};
  }
  if (!config_.resolver) {
    co_return base::Error::of_kind(ErrorKind::InvalidInput, "no resolver for the relay's host");
  }
  std::vector<base::IpAddress> addresses;
  std::optional<base::Error> failure;
  // A lookup races the connect deadline; the resolver's own time limits apply too.
  auto timed_out = [&] {
    return base::Error::of_kind(ErrorKind::TimedOut, "looking up {} timed out", url_.host());
  };
  auto v4_or_time =
      co_await (config_.resolver->lookup_ipv4(url_.host()) || clock_.wait_until(connect_deadline_));
  if (v4_or_time.index() == 1) {
    co_return timed_out();
  }
  auto v4 = std::get<0>(std::move(v4_or_time));
  if (v4) {
    addresses = std::move(*v4);
  } else {
    failure = v4.error();
  }
  auto v6_or_time =
      co_await (config_.resolver->lookup_ipv6(url_.host()) || clock_.wait_until(connect_deadline_));
  if (v6_or_time.index() == 1) {
    co_return timed_out();
  }
  auto v6 = std::get<0>(std::move(v6_or_time));
  if (v6) {
    addresses.insert(addresses.end(), v6->begin(), v6->end());
  } else if (!failure) {
    failure = v6.error();
  }
  if (addresses.empty()) {
    if (failure) {
      co_return std::move(*failure).context("looking up {}", url_.host());
    }
    co_return base::Error::of_kind(ErrorKind::NotFound, "{} has no address", url_.host());
  }
  co_return addresses;
}

asio::awaitable<base::Result<void>> RelayClientCore::open_stream() {
  auto use = asio::as_tuple(asio::use_awaitable);
  auto addresses = co_await resolve();
  if (!addresses) {
    co_return addresses.error();
  }
  std::optional<base::Error> last;
  std::optional<tcp::socket> connected;
  for (const base::IpAddress& ip : *addresses) {
    base::SocketAddress address{ip, url_.port()};
    dialing_.emplace(strand_);
    const tcp::endpoint to = to_tcp_endpoint(address);
    boost::system::error_code error;
    sys::open_socket(*dialing_, to.protocol(), error);
    if (!error) {
      std::tie(error) = co_await dialing_->async_connect(to, use);
    }
    if (!error && dialing_->is_open()) {
      remote_ = address;
      connected.emplace(std::move(*dialing_));
      dialing_.reset();
      break;
    }
    dialing_.reset();
    if (connect_expired_) {
      co_return base::Error::of_kind(ErrorKind::TimedOut, "connecting timed out");
    }
    last = stream_error(fmt::format("connecting to {}", address.to_string()), error);
  }
  if (!connected) {
    co_return std::move(*last);
  }
  boost::system::error_code ignored;
  connected->set_option(tcp::no_delay(true), ignored);
  if (!url_.secure()) {
    stream_.emplace(std::move(*connected));
    co_return base::ok();
  }

  // The host name (or address) of the URL is what the certificate must name.
  co_return co_await start_client_tls(stream_, std::move(*connected), *config_.tls, url_.host());
}

asio::awaitable<base::Result<void>> RelayClientCore::upgrade() {
  auto use = asio::as_tuple(asio::use_awaitable);
  http::request<http::empty_body> request(http::verb::get, url_.path(), 11);
  request.set(http::field::host, host_header(url_));
  request.set(http::field::upgrade, RELAY_UPGRADE_PROTOCOL);
  request.set(http::field::connection, "Upgrade");
  if (config_.access_key) {
    request.set(http::field::authorization, "Bearer " + *config_.access_key);
  }
  auto [write_error, written] = co_await http::async_write(*stream_, request, use);
  if (write_error) {
    co_return stream_error("sending the upgrade request", write_error);
  }

  boost::beast::flat_buffer buffer(MAX_ANSWER_HEAD + MAX_REFUSAL_BODY);
  http::response_parser<http::string_body> parser;
  parser.header_limit(MAX_ANSWER_HEAD);
  parser.body_limit(MAX_REFUSAL_BODY);
  // A 101 answer has no body; anything else carries the reason.
  parser.skip(false);
  auto [read_error, read] = co_await http::async_read_header(*stream_, buffer, parser, use);
  if (read_error) {
    co_return stream_error("reading the relay's answer", read_error);
  }
  unsigned status = parser.get().result_int();
  if (status == 101) {
    bool upgraded = false;
    for (const auto& field : parser.get()) {
      if (field.name() == http::field::upgrade) {
        upgraded = upgraded || boost::beast::iequals(field.value(), RELAY_UPGRADE_PROTOCOL);
      }
    }
    if (!upgraded) {
      co_return base::Error::of_kind(ErrorKind::InvalidData,
                                     "the relay switched to another protocol");
    }
    auto rest = buffer.data();
    reader_.append(base::ByteView(static_cast<const std::uint8_t*>(rest.data()), rest.size()));
    co_return base::ok();
  }
  if (!parser.is_done()) {
    auto [body_error, body_read] = co_await http::async_read(*stream_, buffer, parser, use);
    (void)body_error; // a refusal without a readable body is still a refusal
  }
  std::string reason = refusal_text(parser.get().body());
  if (status >= 400 && status < 600) {
    if (reason.empty()) {
      reason = fmt::format("HTTP status {}", status);
    }
    co_return base::Error::of_kind(ErrorKind::ConnectionRefused, "{}", reason)
        .with_reason(RelayRefusal{reason, status});
  }
  co_return base::Error::of_kind(ErrorKind::InvalidData,
                                 "the relay answered the upgrade with HTTP status {}", status);
}

asio::awaitable<base::Result<RelayFrame>> RelayClientCore::read_known_frame() {
  for (;;) {
    auto next = reader_.next();
    if (!next) {
      co_return next.error();
    }
    if (*next) {
      auto frame = decode_relay_frame(**next);
      if (!frame) {
        co_return frame.error();
      }
      if (*frame) {
        co_return std::move(**frame);
      }
      continue;
    }
    if (const boost::system::error_code error = co_await stream_->read_into(reader_)) {
      co_return stream_error("reading from the relay", error);
    }
  }
}

void RelayClientCore::abort_connect() {
  connect_expired_ = true;
  boost::system::error_code ignored;
  if (dialing_) {
    dialing_->close(ignored);
  }
  if (stream_) {
    stream_->close();
  }
}

asio::awaitable<base::Result<void>> RelayClientCore::establish(const SecretKey& key,
                                                               base::Clock::time_point deadline) {
  auto use = asio::as_tuple(asio::use_awaitable);
  connect_deadline_ = deadline;
  if (auto opened = co_await open_stream(); !opened) {
    co_return opened.error();
  }
  if (auto upgraded = co_await upgrade(); !upgraded) {
    co_return upgraded.error();
  }
  auto hello = co_await read_known_frame();
  if (!hello) {
    co_return std::move(hello.error()).context("reading the relay's hello");
  }
  auto* server_hello = std::get_if<ServerHelloFrame>(&*hello);
  if (server_hello == nullptr) {
    co_return base::Error::of_kind(ErrorKind::InvalidData, "the relay did not say hello first");
  }
  if (server_hello->version != RELAY_PROTOCOL_VERSION) {
    co_return base::Error::of_kind(ErrorKind::InvalidData,
                                   "the relay speaks relay protocol version {}, not {}",
                                   server_hello->version, RELAY_PROTOCOL_VERSION);
  }
  base::Bytes binding;
  if (server_hello->flags & RELAY_HELLO_BIND_TLS) {
    auto exported = channel_binding(*stream_);
    if (!exported) {
      co_return exported.error();
    }
    binding = std::move(*exported);
  }
  auto signature = key.ed25519().sign(relay_proof_message(binding, server_hello->challenge));
  if (!signature) {
    co_return std::move(signature.error()).context("signing the relay's challenge");
  }
  base::Bytes proof = encode_own_frame(ClientProofFrame{RELAY_PROTOCOL_VERSION, id_, *signature});
  auto [error, written] = co_await asio::async_write(*stream_, asio::buffer(proof), use);
  if (error) {
    co_return stream_error("sending the id proof", error);
  }
  auto answer = co_await read_known_frame();
  if (!answer) {
    co_return std::move(answer.error()).context("reading the relay's answer to the proof");
  }
  if (auto* close = std::get_if<CloseFrame>(&*answer)) {
    co_return base::Error::of_kind(ErrorKind::ConnectionRefused, "{}", close->reason)
        .with_reason(RelayRefusal{close->reason, 0});
  }
  auto* info = std::get_if<ServerInfoFrame>(&*answer);
  if (info == nullptr) {
    co_return base::Error::of_kind(ErrorKind::InvalidData,
                                   "the relay answered the proof with another frame");
  }
  server_info_ = *info;
  if (server_info_.keep_alive < std::chrono::seconds(1)) {
    server_info_.keep_alive = std::chrono::seconds(1);
  }
  co_return base::ok();
}

void RelayClientCore::start_loops() {
  last_received_ = last_sent_ = clock_.now();
  writes_now_ = stream_->start_writing_now();
  loops_running_ = 3;
  auto self = shared_from_this();
  spawn_task(strand_, nullptr, "relay client reader", read_loop(), [self] { self->loop_ended(); });
  spawn_task(strand_, nullptr, "relay client writer", write_loop(), [self] { self->loop_ended(); });
  spawn_task(strand_, &watch_signal_, "relay client watch", watch_loop(),
             [self] { self->loop_ended(); });
  log_.debug("connected as {}", id_.short_id());
}

asio::awaitable<void> RelayClientCore::read_loop() {
  for (;;) {
    auto next = reader_.next();
    if (next && *next && sink_packet(**next)) {
      continue;
    }
    if (next && !*next && sunk_ && writes_now_ &&
        sink_read_bytes_ < ENDPOINT_RELAY_READ_BUFFER_MAX) {
      // What arrived while the sink took the last bytes joins their batch, up to what one
      // read may bring: the endpoint answers each batch with an acknowledgement, a packet
      // back through the relay, so a busy stream sends fewer of them, as a socket's batch
      // of several datagrams does.
      if (const std::size_t n = stream_->read_now(reader_); n > 0) {
        sink_read_bytes_ += n;
        last_received_ = clock_.now();
        continue;
      }
    }
    // Whatever comes next may wait or end the loop: the sink's read ends first.
    end_sink_read();
    if (!next) {
      finish(std::move(next.error()).context("reading from the relay"));
      co_return;
    }
    if (*next) {
      if (!co_await handle(**next)) {
        co_return;
      }
      continue;
    }
    if (const boost::system::error_code error = co_await stream_->read_into(reader_)) {
      finish(base::Error::of_kind(ErrorKind::ConnectionReset, "{}", error.message())
                 .context("reading from the relay"));
      co_return;
    }
    last_received_ = clock_.now();
    sink_read_bytes_ = reader_.buffered();
  }
}

void RelayClientCore::end_sink_read() {
  sink_read_bytes_ = 0;
  if (sunk_) {
    sunk_ = false;
    config_.packet_sink->end_of_read();
  }
}

bool RelayClientCore::sink_packet(const RawRelayFrame& raw) {
  if (config_.packet_sink == nullptr ||
      raw.type != static_cast<std::uint8_t>(RelayFrameType::RecvPacket)) {
    return false;
  }
  // A frame that does not decode is left to `handle`, which says why.
  const base::Result<std::optional<RelayFrame>> frame = decode_relay_frame(raw);
  const auto* packet = frame && *frame ? std::get_if<RecvPacketFrame>(&**frame) : nullptr;
  if (packet == nullptr) {
    return false;
  }
  packets_received_.fetch_add(1, std::memory_order_relaxed);
  // In place, without a copy or a queue: the sink handles it before the next read.
  config_.packet_sink->on_packet(packet->from, packet->packet);
  sunk_ = true;
  return true;
}

asio::awaitable<bool> RelayClientCore::handle(const RawRelayFrame& raw) {
  auto frame = decode_relay_frame(raw);
  if (!frame) {
    finish(std::move(frame.error()));
    co_return false;
  }
  if (!*frame) {
    co_return true;
  }
  auto use = asio::as_tuple(asio::use_awaitable);
  if (auto* packet = std::get_if<RecvPacketFrame>(&**frame)) {
    packets_received_.fetch_add(1, std::memory_order_relaxed);
    RelayEvent event =
        RelayPacket{packet->from, base::Bytes(packet->packet.begin(), packet->packet.end())};
    // Without a wait while there is room: the packets of one read go on in one run. A full
    // queue fails the try and leaves the event alone.
    if (events_.try_send(boost::system::error_code(), std::move(event))) {
      co_return true;
    }
    // Waiting here holds the relay back, which then drops at its own queue for us.
    auto [error] = co_await events_.async_send(boost::system::error_code(), std::move(event), use);
    co_return !error;
  }
  if (auto* gone = std::get_if<PeerGoneFrame>(&**frame)) {
    auto [error] = co_await events_.async_send(boost::system::error_code(),
                                               RelayPeerGone{gone->id, gone->reason}, use);
    co_return !error;
  }
  if (auto* pong = std::get_if<PongFrame>(&**frame)) {
    std::shared_ptr<PingWaiter> waiter;
    {
      std::lock_guard lock(mu_);
      if (auto it = pings_.find(pong->data); it != pings_.end()) {
        waiter = std::move(it->second);
        pings_.erase(it);
      }
    }
    if (waiter) {
      waiter->bell.try_send(boost::system::error_code());
    }
    co_return true;
  }
  if (auto* ping = std::get_if<PingFrame>(&**frame)) {
    queue_.push(encode_own_frame(PongFrame{ping->data}), FrameQueue::Priority::Control);
    co_return true;
  }
  if (std::holds_alternative<KeepAliveFrame>(**frame)) {
    co_return true;
  }
  if (auto* close = std::get_if<CloseFrame>(&**frame)) {
    finish(
        base::Error::of_kind(ErrorKind::ConnectionReset, "closed by the relay: {}", close->reason));
    co_return false;
  }
  finish(base::Error::of_kind(ErrorKind::InvalidData, "the relay sent a frame only clients send"));
  co_return false;
}

asio::awaitable<void> RelayClientCore::write_loop() {
  std::vector<base::Bytes> batch;
  while (co_await queue_.wait_frames()) {
    queue_.take(batch);
    writing_ = true;
    const boost::system::error_code error = co_await stream_->write_frames(batch);
    writing_ = false;
    queue_.recycle(batch);
    last_sent_ = clock_.now();
    if (error) {
      finish(base::Error::of_kind(ErrorKind::ConnectionReset, "{}", error.message())
                 .context("writing to the relay"));
      co_return;
    }
  }
  // The queue closed: after `close`, once the Close frame is out.
  finish(base::Error::of_kind(ErrorKind::ConnectionReset, "{}", CLOSED_HERE));
}

asio::awaitable<void> RelayClientCore::watch_loop() {
  auto keep_alive = std::chrono::duration_cast<base::Clock::duration>(server_info_.keep_alive);
  auto tick = keep_alive / 2;
  for (;;) {
    auto waited = co_await clock_.wait_for(tick);
    if (!waited || ended_.load(std::memory_order_acquire)) {
      co_return;
    }
    auto now = clock_.now();
    if (now - last_received_ > RELAY_SILENCE_FACTOR * keep_alive) {
      finish(base::Error::of_kind(ErrorKind::ConnectionReset, "{}", RELAY_SILENT));
      co_return;
    }
    if (now - last_sent_ >= keep_alive && !writing_) {
      queue_.push(encode_own_frame(KeepAliveFrame{}), FrameQueue::Priority::Control);
    }
  }
}

void RelayClientCore::finish(base::Error why) {
  {
    std::lock_guard lock(mu_);
    if (!close_error_) {
      close_error_ = std::move(why).context("relay session with {}", url_.text());
    }
  }
  if (ended_.exchange(true, std::memory_order_acq_rel)) {
    return;
  }
  log_.debug("session ended: {}", session_error());
  if (stream_) {
    stream_->close();
  }
  queue_.close();
  events_.close();
  watch_signal_.emit(asio::cancellation_type::terminal);
  std::map<std::array<std::uint8_t, RELAY_PING_LEN>, std::shared_ptr<PingWaiter>> pings;
  {
    std::lock_guard lock(mu_);
    pings.swap(pings_);
  }
  for (auto& [data, waiter] : pings) {
    waiter->bell.close();
  }
}

void RelayClientCore::loop_ended() {
  if (--loops_running_ == 0) {
    closed_bell_.close();
  }
}

base::Error RelayClientCore::session_error() const {
  std::lock_guard lock(mu_);
  if (close_error_) {
    return *close_error_;
  }
  return base::Error::of_kind(ErrorKind::ConnectionReset, "the relay session ended");
}

base::Result<void> RelayClientCore::send(const EndpointId& to, base::ByteView packets,
                                         std::size_t segment) {
  if (segment == 0) {
    segment = std::max<std::size_t>(packets.size(), 1); // one packet, maybe empty
  }
  if (segment > MAX_RELAY_PACKET_LEN) {
    return base::Error::of_kind(ErrorKind::InvalidInput,
                                "a packet of {} bytes is larger than a relay carries", segment);
  }
  if (ended_.load(std::memory_order_acquire)) {
    return session_error();
  }
  const std::size_t count = std::max<std::size_t>((packets.size() + segment - 1) / segment, 1);
  // While nothing waits, the packets skip the queue (a copy into its blocks and a turn of the
  // write loop each batch); what the socket does not take now queues behind what it took.
  if (base::is_running_in_line(strand_) && writes_now_ && !writing_ && queue_.empty()) {
    const std::size_t written = write_now(to, packets, segment, count);
    if (!queue_.push_unsent(RelayFrameType::SendPacket, to, packets, segment, written)) {
      return session_error();
    }
    packets_sent_.fetch_add(count, std::memory_order_relaxed);
    return base::ok();
  }
  if (!queue_.push_packets(RelayFrameType::SendPacket, to, packets, segment)) {
    if (ended_.load(std::memory_order_acquire) || queue_.is_closed()) {
      return session_error();
    }
    send_dropped_.fetch_add(count, std::memory_order_relaxed);
    return base::Error::of_kind(ErrorKind::WouldBlock, "the relay's send queue is full");
  }
  packets_sent_.fetch_add(count, std::memory_order_relaxed);
  return base::ok();
}

base::Result<std::size_t> RelayClientCore::send(std::span<const RelayPacketsOut> batch) {
  const auto segment_of = [](const RelayPacketsOut& entry) {
    return entry.segment == 0 ? std::max<std::size_t>(entry.packets.size(), 1) : entry.segment;
  };
  const auto count_of = [](const RelayPacketsOut& entry, std::size_t segment) {
    return std::max<std::size_t>((entry.packets.size() + segment - 1) / segment, 1);
  };
  std::size_t taken = 0;
  std::size_t packets = 0;
  while (taken < batch.size() && segment_of(batch[taken]) <= MAX_RELAY_PACKET_LEN) {
    packets += count_of(batch[taken], segment_of(batch[taken]));
    ++taken;
  }
  if (taken == 0 || ended_.load(std::memory_order_acquire) ||
      !(base::is_running_in_line(strand_) && writes_now_ && !writing_ && queue_.empty())) {
    // Something waits to be written (or the session ended): each entry queues behind it.
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (auto sent = send(*batch[i].to, batch[i].packets, batch[i].segment); !sent) {
        if (i > 0) {
          return i;
        }
        return sent.error();
      }
    }
    return batch.size();
  }
  // The heads first, all of them, so that the pieces that point into them stay valid.
  now_heads_.clear();
  now_heads_.reserve(2 * taken);
  for (std::size_t i = 0; i < taken; ++i) {
    const RelayPacketsOut& entry = batch[i];
    const std::size_t segment = segment_of(entry);
    const std::size_t last_size = entry.packets.size() - (count_of(entry, segment) - 1) * segment;
    now_heads_.push_back(relay_packet_head(RelayFrameType::SendPacket, *entry.to, segment));
    now_heads_.push_back(relay_packet_head(RelayFrameType::SendPacket, *entry.to, last_size));
  }
  now_pieces_.clear();
  now_pieces_.reserve(2 * packets);
  for (std::size_t i = 0; i < taken; ++i) {
    const RelayPacketsOut& entry = batch[i];
    const std::size_t segment = segment_of(entry);
    const std::size_t count = count_of(entry, segment);
    for (std::size_t p = 0; p < count; ++p) {
      const bool last = p + 1 == count;
      now_pieces_.emplace_back(now_heads_[2 * i + (last ? 1 : 0)]);
      now_pieces_.emplace_back(entry.packets.data() + p * segment,
                               last ? entry.packets.size() - p * segment : segment);
    }
  }
  std::size_t written = stream_->write_now(now_pieces_);
  if (written > 0) {
    last_sent_ = clock_.now();
  }
  // The rest of an entry the write stopped in queues past the queue's limits, as the stream
  // must not stop within a frame; the entries after it queue as `send` queues each, within
  // the limits, and the batch stops at the first the queue refuses.
  for (std::size_t i = 0; i < taken; ++i) {
    const RelayPacketsOut& entry = batch[i];
    const std::size_t segment = segment_of(entry);
    const std::size_t count = count_of(entry, segment);
    const std::size_t bytes = count * RELAY_PACKET_HEAD_LEN + entry.packets.size();
    const std::size_t out = std::min(written, bytes);
    if (out == 0) {
      for (std::size_t rest = i; rest < taken; ++rest) {
        if (auto sent = send(*batch[rest].to, batch[rest].packets, batch[rest].segment); !sent) {
          if (rest > 0) {
            return rest;
          }
          return sent.error();
        }
      }
      return taken;
    }
    if (!queue_.push_unsent(RelayFrameType::SendPacket, *entry.to, entry.packets, segment, out)) {
      if (i > 0) {
        return i;
      }
      return session_error();
    }
    written -= out;
    packets_sent_.fetch_add(count, std::memory_order_relaxed);
  }
  return taken;
}

std::size_t RelayClientCore::write_now(const EndpointId& to, base::ByteView packets,
                                       std::size_t segment, std::size_t count) {
  const RelayPacketHead head = relay_packet_head(RelayFrameType::SendPacket, to, segment);
  const std::size_t last_size = packets.size() - (count - 1) * segment;
  const RelayPacketHead last_head = relay_packet_head(RelayFrameType::SendPacket, to, last_size);
  // All frames in one write: each write to the relay's socket costs the kernel's whole TCP
  // path on top of its bytes, and may wake the relay once more.
  now_pieces_.clear();
  for (std::size_t i = 0; i < count; ++i) {
    const bool last = i + 1 == count;
    now_pieces_.emplace_back(last ? last_head : head);
    now_pieces_.emplace_back(packets.data() + i * segment, last ? last_size : segment);
  }
  const std::size_t written = stream_->write_now(now_pieces_);
  if (written > 0) {
    last_sent_ = clock_.now();
  }
  return written;
}

asio::awaitable<base::Result<void>> RelayClientCore::wait_writable() {
  // Room for the largest packet, or for as many packets as one grouped send entry holds at
  // most (the kernel's most segments, under the largest frame's bytes), so that any `send`
  // after this succeeds.
  constexpr std::size_t group = sys::UdpSocket::MAX_SEGMENTS;
  const std::size_t bytes = RELAY_FRAME_HEADER_LEN + MAX_RELAY_FRAME_PAYLOAD +
                            group * (RELAY_FRAME_HEADER_LEN + EndpointId::SIZE);
  bool room = co_await queue_.wait_room(std::min(group, config_.send_queue_frames),
                                        std::min(bytes, config_.send_queue_bytes));
  if (room) {
    co_return base::ok();
  }
  co_return session_error();
}

asio::awaitable<base::Result<RelayEvent>> RelayClientCore::receive() {
  auto [error, event] = co_await events_.async_receive(asio::as_tuple(asio::use_awaitable));
  if (!error) {
    co_return std::move(event);
  }
  if ((error == asio::error::operation_aborted ||
       error == asio::experimental::error::channel_cancelled) &&
      !ended_.load(std::memory_order_acquire)) {
    co_return base::Error::of_kind(ErrorKind::Cancelled, "waiting for relay packets");
  }
  co_return session_error();
}

std::optional<RelayEvent> RelayClientCore::try_receive() {
  std::optional<RelayEvent> got;
  (void)events_.try_receive([&](boost::system::error_code error, RelayEvent event) {
    if (!error) {
      got = std::move(event);
    }
  });
  return got;
}

asio::awaitable<base::Result<std::chrono::nanoseconds>>
RelayClientCore::ping(std::chrono::milliseconds timeout) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto waiter = std::make_shared<PingWaiter>(strand_);
  std::array<std::uint8_t, RELAY_PING_LEN> data;
  crypto::random_bytes(data);
  {
    std::lock_guard lock(mu_);
    if (ended_.load(std::memory_order_acquire)) {
      co_return session_error();
    }
    pings_[data] = waiter;
  }
  auto sent_at = clock_.now();
  if (!queue_.push(encode_own_frame(PingFrame{data}), FrameQueue::Priority::Control)) {
    std::lock_guard lock(mu_);
    pings_.erase(data);
    co_return session_error();
  }
  auto got = co_await (waiter->bell.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                       clock_.wait_for(timeout));
  {
    std::lock_guard lock(mu_);
    pings_.erase(data);
  }
  if (got.index() == 1) {
    co_return base::Error::of_kind(ErrorKind::TimedOut, "no answer to a ping within {} ms",
                                   timeout.count());
  }
  if (std::get<0>(std::get<0>(got))) {
    co_return session_error();
  }
  co_return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now() - sent_at);
}

void RelayClientCore::close() {
  {
    std::lock_guard lock(mu_);
    if (!close_error_) {
      close_error_ = base::Error::of_kind(ErrorKind::ConnectionReset, "{}", CLOSED_HERE)
                         .context("relay session with {}", url_.text());
    }
  }
  if (ended_.load(std::memory_order_acquire)) {
    return;
  }
  queue_.push(encode_own_frame(CloseFrame{"closed"}), FrameQueue::Priority::Control);
  // The writer sends what is queued, the Close last, and then ends the session.
  queue_.close();
}

asio::awaitable<base::Error> RelayClientCore::closed() {
  co_await closed_bell_.async_receive(asio::as_tuple(asio::use_awaitable));
  co_return session_error();
}

bool RelayClientCore::is_closed() const {
  return ended_.load(std::memory_order_acquire);
}

RelayClientCounters RelayClientCore::counters() const {
  return {packets_sent_.load(std::memory_order_relaxed),
          packets_received_.load(std::memory_order_relaxed),
          send_dropped_.load(std::memory_order_relaxed)};
}

} // namespace detail

namespace {

// One attempt to reach the relay, on the client's strand: whether it ended, and whether the
// caller stopped it before.
struct ConnectAttempt {
  bool ended = false;
  bool stopped = false;
};

} // namespace

asio::awaitable<base::Result<std::unique_ptr<RelayClient>>>
RelayClient::connect(asio::any_io_executor executor, RelayUrl url, const SecretKey& key,
                     RelayClientConfig config) {
  auto fail = [&](base::Error error) -> base::Result<std::unique_ptr<RelayClient>> {
    return std::move(error).context("connecting to relay {}", url.text());
  };
  if (url.secure() && !config.tls) {
    co_return fail(
        base::Error::of_kind(ErrorKind::InvalidInput, "an https relay needs TLS set up"));
  }
  // An endpoint's own strand, or the loop of one thread it runs on, serves as it is.
  asio::any_io_executor strand = base::task_executor(executor);
  base::Clock& clock = config.clock != nullptr ? *config.clock : base::SystemClock::instance();
  auto timeout = config.connect_timeout;
  auto core =
      std::make_shared<detail::RelayClientCore>(strand, url, key.public_id(), std::move(config));
  // Everything up to the relay's ServerInfo runs on the client's strand, where the deadline
  // closes the stream. The caller's stop is handed over the same way, by a post to the strand:
  // Asio's co_spawn would forward it by a pointer into the task's completion handler, which is
  // gone when the task ended first.
  auto attempt = std::make_shared<ConnectAttempt>();
  asio::cancellation_slot caller = (co_await asio::this_coro::cancellation_state).slot();
  if (caller.is_connected()) {
    caller.assign([strand, attempt, core](asio::cancellation_type) {
      asio::post(strand, [attempt, core] {
        if (!attempt->ended) {
          attempt->stopped = true;
          core->abort_connect();
        }
      });
    });
  }
  auto established = co_await asio::co_spawn(
      strand,
      [](std::shared_ptr<detail::RelayClientCore> core, std::shared_ptr<ConnectAttempt> attempt,
         const SecretKey& key, base::Clock& clock,
         std::chrono::milliseconds timeout) -> asio::awaitable<base::Result<void>> {
        // The executor first: g++ 12 miscompiles a co_await among constructor arguments.
        auto executor = co_await asio::this_coro::executor;
        detail::Deadline deadline(executor, clock, timeout, [core] { core->abort_connect(); });
        auto result = co_await core->establish(key, clock.now() + timeout);
        deadline.disarm();
        attempt->ended = true;
        if (attempt->stopped) {
          co_return base::Error::of_kind(ErrorKind::Cancelled, "connecting was cancelled");
        }
        if (deadline.expired()) {
          co_return base::Error::of_kind(ErrorKind::TimedOut, "no answer within {} ms",
                                         timeout.count());
        }
        if (result) {
          core->start_loops();
        }
        co_return result;
      }(core, attempt, key, clock, timeout),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if (caller.is_connected()) {
    caller.clear();
  }
  if (!established) {
    co_return fail(std::move(established.error()));
  }
  co_return std::make_unique<RelayClient>(std::move(core));
}

RelayClient::RelayClient(std::shared_ptr<detail::RelayClientCore> core) : core_(std::move(core)) {}

RelayClient::~RelayClient() {
  core_->close();
}

const RelayUrl& RelayClient::url() const {
  return core_->url();
}
const EndpointId& RelayClient::id() const {
  return core_->id();
}
const ServerInfoFrame& RelayClient::server_info() const {
  return core_->server_info();
}
const base::SocketAddress& RelayClient::remote_address() const {
  return core_->remote();
}
base::Result<void> RelayClient::send(const EndpointId& to, base::ByteView packet) {
  return core_->send(to, packet, 0);
}
base::Result<std::size_t> RelayClient::send(std::span<const RelayPacketsOut> batch) {
  return core_->send(batch);
}
base::Result<void> RelayClient::send(const EndpointId& to, base::ByteView packets,
                                     std::size_t segment) {
  return core_->send(to, packets, segment);
}
asio::awaitable<base::Result<void>> RelayClient::wait_writable() {
  auto core = core_;
  co_return co_await core->wait_writable();
}
asio::awaitable<base::Result<RelayEvent>> RelayClient::receive() {
  auto core = core_;
  co_return co_await core->receive();
}
std::optional<RelayEvent> RelayClient::try_receive() {
  return core_->try_receive();
}
asio::awaitable<base::Result<std::chrono::nanoseconds>>
RelayClient::ping(std::chrono::milliseconds timeout) {
  auto core = core_;
  co_return co_await core->ping(timeout);
}
void RelayClient::close() {
  core_->close();
}
asio::awaitable<base::Error> RelayClient::closed() {
  auto core = core_;
  co_return co_await core->closed();
}
bool RelayClient::is_closed() const {
  return core_->is_closed();
}
RelayClientCounters RelayClient::counters() const {
  return core_->counters();
}

} // namespace quorvel::transport
