#include "endpoint/endpoint_core.h"

#include "quorvel/crypto/hmac.h"
#include "quorvel/crypto/random.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

namespace quorvel::transport::detail {
namespace {
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

// The finest step of the timer task.
constexpr std::chrono::milliseconds TIMER_GRANULARITY{1};
// How long a closing endpoint waits for a full socket to take the close packets.
constexpr std::chrono::milliseconds CLOSE_PACKETS_WAIT{250};
// How often the interfaces are listed again: a machine that moves to another network gets
// other addresses.
constexpr std::chrono::seconds INTERFACES_EVERY{60};
} // namespace

EndpointCore::EndpointCore(asio::any_io_executor strand, SecretKey key,
                           crypto::X25519SecretKey probe_secret, EndpointConfig config,
                           std::unique_ptr<TlsContext> tls,
                           std::vector<std::unique_ptr<PacketSocket>> sockets)
    : strand_(std::move(strand)),
      clock_(config.clock != nullptr ? config.clock : &base::SystemClock::instance()),
      key_(std::move(key)), id_(key_.public_id()), probe_secret_(std::move(probe_secret)),
      config_(std::move(config)), tls_(std::move(tls)), sockets_(std::move(sockets)),
      log_(base::log::Logger("quorvel::transport").with("endpoint", id_.short_id())),
      guard_(config_.backlog), interfaces_wake_(strand_), publish_wake_(strand_), wake_(strand_),
      tasks_done_(strand_), relays_(*this) {
  crypto::random_bytes(reset_key_);
  for (const auto& socket : sockets_) {
    local_addresses_.push_back(socket->local_address());
    senders_.push_back(std::make_unique<SocketSender>(*socket));
  }
  own_addresses_ = OwnAddresses(local_addresses_);
}

EndpointCore::~EndpointCore() = default;

void EndpointCore::start() {
  for (std::size_t socket = 0; socket < sockets_.size(); ++socket) {
    spawn_task(fmt::format("endpoint receive loop {}", socket), receive_loop(socket));
  }
  spawn_task("endpoint timers", timer_loop());
  std::vector<base::IpFamily> families;
  for (const sys::SocketAddress& at : local_addresses_) {
    if (std::ranges::find(families, at.ip.family()) == families.end()) {
      families.push_back(at.ip.family());
    }
  }
  reporter_ = std::make_shared<NetReporter>(
      strand_, *clock_, relay_session_targets(weak_from_this()), std::move(families), log_);
  auto on_report = [weak = weak_from_this()](const NetReport& report) {
    if (auto self = weak.lock()) {
      self->on_net_report(report);
    }
  };
  spawn_task("endpoint net reports", reporter_->run(std::move(on_report)));
  // From the sessions as the first report finds them.
  spawn_task("endpoint relay changes", follow_relay_sessions(relays_.generation()));
  relays_.start();
  if (own_addresses_.needs_interfaces()) {
    spawn_task("endpoint interfaces", interface_loop());
  }
  if (config_.port_mapping) {
    for (std::size_t socket = 0; socket < local_addresses_.size(); ++socket) {
      const sys::SocketAddress& at = local_addresses_[socket];
      if (!at.ip.is_v4() || at.ip.is_loopback()) {
        continue;
      }
      PortMappingConfig mapping = config_.port_mapping->mapping;
      mapping.local_port = at.port;
      if (mapping.clock == nullptr) {
        mapping.clock = clock_;
      }
      auto mapper = std::make_unique<PortMapper>(config_.port_mapping->blocking, mapping);
      spawn_task(fmt::format("endpoint port mapping {}", socket), mapper->run());
      spawn_task(fmt::format("endpoint mapped address {}", socket),
                 follow_mapping(socket, *mapper));
      mappers_.emplace_back(socket, std::move(mapper));
    }
  }
  if (!config_.lookups.empty()) {
    base::spawn(strand_, "endpoint publishing", publish_loop(),
                [self = shared_from_this()](base::Result<void> done) {
                  if (!done && !done.error().is(base::ErrorKind::Cancelled)) {
                    self->log_.debug("publishing own addresses: {}", done.error());
                  }
                });
  }
}

asio::awaitable<base::Result<void>> EndpointCore::publish_loop() {
  auto self = shared_from_this();
  // The interfaces are listed first, so that the first publication already has them.
  co_await asio::post(strand_, asio::use_awaitable);
  while (!closing_) {
    std::uint64_t generation = own_addresses_generation_;
    TransportAddresses published = own_addresses_.current();
    for (const std::shared_ptr<AddressLookup>& lookup : config_.lookups) {
      if (auto done = co_await lookup->publish(key_, published); !done) {
        log_.debug("publishing own addresses through {}: {}", lookup->describe(), done.error());
      }
    }
    // A change while publishing is published at once.
    if (generation == own_addresses_generation_ && !closing_) {
      publish_wake_.expires_at(asio::steady_timer::time_point::max());
      (void)co_await publish_wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  co_return base::ok();
}

asio::awaitable<base::Result<void>> EndpointCore::interface_loop() {
  auto self = shared_from_this();
  while (!closing_) {
    // One netlink dump, which does not wait on the network.
    auto listed = sys::list_interface_addresses();
    if (!listed) {
      log_.debug("{}", listed.error());
    } else if (own_addresses_.set_interfaces(*listed)) {
      on_own_addresses_changed();
      // Another network may reach other relays, and show us at other addresses.
      reporter_->prompt();
    }
    interfaces_wake_.expires_at(asio::steady_timer::time_point::max());
    (void)co_await (clock_->wait_for(INTERFACES_EVERY) ||
                    interfaces_wake_.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  co_return base::ok();
}

asio::awaitable<base::Result<void>> EndpointCore::follow_mapping(std::size_t socket,
                                                                 PortMapper& mapper) {
  auto self = shared_from_this();
  std::optional<PortMapping> seen;
  for (;;) {
    // Ends with kind Cancelled once the endpoint closes the mapper.
    auto waiting = mapper.changed(seen); // made before the co_await, as g++ 12 needs
    auto changed = co_await std::move(waiting);
    if (!changed) {
      co_return changed.error();
    }
    seen = *changed;
    if (closing_) {
      continue;
    }
    if (seen) {
      log_.debug("the router forwards {} to port {} ({})", seen->external.to_string(),
                 local_addresses_[socket].port, to_string(seen->protocol));
    }
    if (own_addresses_.set_mapped(socket, seen ? std::optional(seen->external) : std::nullopt)) {
      on_own_addresses_changed();
    }
  }
}

void EndpointCore::on_net_report(const NetReport& report) {
  if (closing_) {
    return;
  }
  bool changed = false;
  for (const base::SocketAddress& seen : report.reflexive) {
    // The socket that asked is the one of the address's family, as for every direct way.
    auto socket = std::ranges::find_if(local_addresses_, [&](const sys::SocketAddress& at) {
      return at.ip.family() == seen.ip.family();
    });
    if (socket != local_addresses_.end()) {
      changed = own_addresses_.add_reflexive(
                    static_cast<std::size_t>(socket - local_addresses_.begin()), seen) ||
                changed;
    }
  }
  if (changed) {
    on_own_addresses_changed();
  }
  set_reported_home_relay(report.home_relay);
}

asio::awaitable<base::Result<void>> EndpointCore::follow_relay_sessions(std::uint64_t seen) {
  auto self = shared_from_this();
  while (!closing_) {
    co_await relays_.wait_changed(seen);
    if (closing_) {
      break;
    }
    seen = relays_.generation();
    reporter_->prompt();
  }
  co_return base::ok();
}

asio::awaitable<void> EndpointCore::close_mappers() {
  for (auto& [socket, mapper] : mappers_) {
    co_await mapper->close();
  }
}

void EndpointCore::on_own_addresses_changed() {
  log_.debug("own addresses: {} of them", own_addresses_.current().size());
  ++own_addresses_generation_;
  publish_wake_.cancel();
  address_waiters_.complete_all(error_code{}, own_addresses_.current());
  for (const auto& [peer, connection] : by_peer_) {
    connection->on_own_addresses_changed();
  }
}

void EndpointCore::on_network_changed() {
  if (closing_) {
    return;
  }
  interfaces_wake_.cancel();
  reporter_->prompt();
  for (const auto& [peer, connection] : by_peer_) {
    connection->probe_again();
  }
}

asio::awaitable<void> EndpointCore::network_changed() {
  auto self = shared_from_this();
  on_network_changed();
  co_return;
}

void EndpointCore::on_relay_sessions_changed() {
  update_home_relay();
}

void EndpointCore::set_reported_home_relay(std::optional<RelayUrl> url) {
  reported_home_relay_ = std::move(url);
  update_home_relay();
}

void EndpointCore::update_home_relay() {
  if (closing_) {
    return;
  }
  if (own_addresses_.set_home_relay(reported_home_relay_ ? reported_home_relay_
                                                         : relays_.first_up())) {
    on_own_addresses_changed();
  }
}

bool EndpointCore::uses_sender(const WaySender& sender) const {
  return std::ranges::any_of(connections_, [&](const std::shared_ptr<ConnectionCore>& connection) {
    return connection->uses_sender(sender);
  });
}

void EndpointCore::start_addresses_changed(TransportAddresses seen, AddressesHandler handler) {
  if (own_addresses_.current() != seen) {
    complete_now(std::move(handler), strand_, error_code{}, own_addresses_.current());
    return;
  }
  if (closing_) {
    complete_now(std::move(handler), strand_, error_code(asio::error::shut_down),
                 TransportAddresses{});
    return;
  }
  address_waiters_.park(std::move(handler), strand_,
                        [weak = weak_from_this()](std::uint64_t generation) {
                          if (auto self = weak.lock()) {
                            self->address_waiters_.cancel(
                                generation, asio::error::operation_aborted, TransportAddresses{});
                          }
                        });
}

void EndpointCore::spawn_task(std::string name, asio::awaitable<base::Result<void>> task) {
  ++live_tasks_;
  base::spawn(strand_, name, std::move(task),
              [self = shared_from_this(), name](base::Result<void> done) {
                if (!done && !done.error().is(base::ErrorKind::Cancelled)) {
                  self->log_.debug("{}: {}", name, done.error());
                }
                self->task_ended();
              });
}

void EndpointCore::task_ended() {
  if (--live_tasks_ == 0) {
    tasks_done_.cancel();
  }
}

EndpointCore::CidKey EndpointCore::cid_key(const std::uint8_t* data, std::size_t length) {
  CidKey key;
  key.length = static_cast<std::uint8_t>(std::min<std::size_t>(length, NGTCP2_MAX_CIDLEN));
  std::memcpy(key.bytes.data(), data, key.length);
  return key;
}

WaySender* EndpointCore::sender_for(const sys::SocketAddress& remote) const {
  for (std::size_t i = 0; i < local_addresses_.size(); ++i) {
    if (local_addresses_[i].ip.family() == remote.ip.family()) {
      return senders_[i].get();
    }
  }
  return nullptr;
}

void EndpointCore::route(const ngtcp2_cid& cid, const std::shared_ptr<ConnectionCore>& connection) {
  forget_batch_route();
  by_cid_[cid_key(cid.data, cid.datalen)] = connection;
}

void EndpointCore::unroute(const ngtcp2_cid& cid) {
  forget_batch_route();
  by_cid_.erase(cid_key(cid.data, cid.datalen));
}

void EndpointCore::forget_batch_route() {
  batch_cid_.reset();
  batch_connection_.reset();
}

void EndpointCore::stateless_reset_token(const ngtcp2_cid& cid, std::uint8_t* token) const {
  const crypto::HmacSha256Tag mac = crypto::hmac_sha256(reset_key_, {cid.data, cid.datalen});
  std::memcpy(token, mac.data(), NGTCP2_STATELESS_RESET_TOKENLEN);
}

void EndpointCore::schedule(ConnectionCore& connection) {
  if (!connection.in_write_list) {
    connection.in_write_list = true;
    touched_.push_back(connection.weak_from_this());
  }
  if (!writes_posted_ && !in_run_writes_ && !in_receive_batch_) {
    writes_posted_ = true;
    asio::post(strand_, [self = shared_from_this()] {
      self->writes_posted_ = false;
      self->run_writes();
    });
  }
}

void EndpointCore::reader_due(ConnectionCore& connection) {
  readers_due_.push_back(connection.shared_from_this());
}

void EndpointCore::on_deadline_changed(ConnectionCore& connection) {
  auto deadline = connection.deadline();
  if (!deadline) {
    deadlines_.remove(connection);
    return;
  }
  deadlines_.set(connection, *deadline);
  wake_for(*deadline);
}

void EndpointCore::wake_for(base::Clock::time_point deadline) {
  // Wake the timer task only for a deadline more than a granularity before the armed one;
  // a nearer one waits for the armed wake-up, as the QUIC library's timers are no finer.
  if (!armed_ || deadline + TIMER_GRANULARITY <= *armed_) {
    wake_.cancel();
  }
}

std::optional<base::Clock::time_point> EndpointCore::next_wake() const {
  std::optional<base::Clock::time_point> next = guard_.next_stall_deadline();
  if (waiting_wake_ && (!next || *waiting_wake_ < *next)) {
    next = waiting_wake_;
  }
  if (!deadlines_.empty() && (!next || deadlines_.earliest() < *next)) {
    next = deadlines_.earliest();
  }
  return next;
}

void EndpointCore::add_dialled(const std::shared_ptr<ConnectionCore>& connection) {
  connections_.insert(connection);
}

bool EndpointCore::announce(const std::shared_ptr<ConnectionCore>& connection) {
  if (closing_ || !takes_connections_) {
    return false;
  }
  if (!acceptors_.empty()) {
    acceptors_.complete_front(error_code{}, connection);
    return true;
  }
  // New handshakes wait while a backlog's worth of connections does (accept_initial), so
  // only those already under way join the queue past it: a device that finished its
  // handshake proved its key and waits for its turn. The bound holds whatever the guard does.
  if (incoming_.size() >= ACCEPT_QUEUE_BACKLOGS * config_.backlog) {
    return false;
  }
  incoming_.push_back(connection);
  return true;
}

void EndpointCore::on_handshake_progress(ConnectionCore& connection) {
  guard_.progressed(&connection, clock_->now());
}

void EndpointCore::on_handshake_over(ConnectionCore& connection, bool completed) {
  if (completed) {
    guard_.completed(&connection);
  } else {
    guard_.ended(&connection);
  }
  post_start_waiting();
}

void EndpointCore::post_start_waiting() {
  if (waiting_.empty() || waiting_posted_ || closing_) {
    return;
  }
  waiting_posted_ = true;
  // Posted: a handshake ends inside the processing of its own packets.
  asio::post(strand_, [self = shared_from_this()] {
    self->waiting_posted_ = false;
    if (!self->closing_) {
      self->start_waiting(self->clock_->now());
      self->run_writes();
    }
  });
}

void EndpointCore::arm_waiting(base::Clock::time_point now) {
  waiting_wake_.reset();
  if (waiting_.empty() || incoming_.size() >= config_.backlog) {
    return;
  }
  waiting_wake_ = guard_.next_evictable(now);
  if (waiting_wake_) {
    wake_for(*waiting_wake_);
  }
}

void EndpointCore::hold_initial(const Way& way, const sys::IpAddress& source,
                                const std::optional<ngtcp2_cid>& original, base::ByteView data) {
  ngtcp2_version_cid ids{};
  if (ngtcp2_pkt_decode_version_cid(&ids, data.data(), data.size(), ConnectionCore::CID_BYTES) !=
      0) {
    return;
  }
  const CidKey dcid = cid_key(ids.dcid, ids.dcidlen);
  const base::Clock::time_point now = clock_->now();
  auto same = std::ranges::find_if(
      waiting_, [&](const WaitingInitial& w) { return w.dcid == dcid && w.way == way; });
  if (same != waiting_.end()) {
    same->last_heard = now;
    if (same->datagrams.size() < WAITING_DATAGRAMS) {
      same->datagrams.emplace_back(data.begin(), data.end());
    }
    return;
  }
  std::size_t& of_source = waiting_by_source_[source];
  if (waiting_.size() >= WAITING_BACKLOGS * config_.backlog ||
      of_source >= HandshakeGuard<ConnectionCore*>::PROVEN_PER_SOURCE) {
    if (of_source == 0) {
      waiting_by_source_.erase(source);
    }
    ++handshake_counts_.initials_not_held;
    return; // the client sends its Initial again later
  }
  ++of_source;
  ++handshake_counts_.initials_held;
  WaitingInitial& held =
      waiting_.emplace_back(WaitingInitial{dcid, way, source, original, now, {}});
  held.datagrams.emplace_back(data.begin(), data.end());
  arm_waiting(now);
}

void EndpointCore::start_waiting(base::Clock::time_point now) {
  using Guard = HandshakeGuard<ConnectionCore*>;
  for (auto at = waiting_.begin(); at != waiting_.end();) {
    if (closing_ || incoming_.size() >= config_.backlog) {
      break;
    }
    const bool gone = at->last_heard + WAITING_LIMIT <= now;
    const Guard::Verdict verdict = gone ? Guard::Verdict{Guard::Decision::Wait, std::nullopt}
                                        : guard_.on_initial_from_source(at->source, true, now);
    if (!gone && verdict.decision != Guard::Decision::Answer) {
      if (guard_.is_full()) {
        break; // no place for anyone
      }
      ++at; // its source's places are taken; others may have room
      continue;
    }
    WaitingInitial initial = std::move(*at);
    at = waiting_.erase(at);
    if (auto count = waiting_by_source_.find(initial.source);
        count != waiting_by_source_.end() && --count->second == 0) {
      waiting_by_source_.erase(count);
    }
    if (gone) {
      ++handshake_counts_.held_expired;
      continue;
    }
    ngtcp2_pkt_hd header{};
    const base::Bytes& first = initial.datagrams.front();
    if (ngtcp2_accept(&header, first.data(), first.size()) != 0) {
      continue;
    }
    // Answering may hold more Initials, which appends to `waiting_`: the place to go on from
    // is kept as an index.
    const std::size_t index = static_cast<std::size_t>(at - waiting_.begin());
    answer_initial(initial.way, initial.source, header, initial.original,
                   verdict.evict.value_or(nullptr), first);
    for (std::size_t i = 1; i < initial.datagrams.size(); ++i) {
      on_datagram(initial.way, initial.datagrams[i]);
    }
    at = waiting_.begin() + static_cast<std::ptrdiff_t>(std::min(index, waiting_.size()));
  }
  arm_waiting(now);
}

void EndpointCore::end_stalled_handshakes(base::Clock::time_point now) {
  for (ConnectionCore* stalled : guard_.stalled(now)) {
    ++handshake_counts_.stalled;
    // Its place goes back to the guard as it closes.
    stalled->abandon();
  }
}

base::Result<std::shared_ptr<const ProbeKeys>>
EndpointCore::probe_keys_for(const EndpointId& peer) {
  // A connection is listed here only once it holds its keys.
  if (auto known = by_peer_.find(peer); known != by_peer_.end()) {
    return known->second->shared_probe_keys();
  }
  base::Result<ProbeKeys> derived = ProbeKeys::derive(probe_secret_, id(), peer);
  if (!derived) {
    return std::move(derived.error());
  }
  return std::make_shared<const ProbeKeys>(std::move(*derived));
}

void EndpointCore::on_peer_known(ConnectionCore& connection) {
  by_peer_.emplace(connection.remote_id(), &connection);
}

void EndpointCore::forget(ConnectionCore& connection) {
  auto keep = connection.shared_from_this();
  auto [first, last] = by_peer_.equal_range(connection.remote_id());
  for (auto at = first; at != last; ++at) {
    if (at->second == &connection) {
      by_peer_.erase(at);
      break;
    }
  }
  std::erase_if(incoming_, [&](const auto& c) { return c.get() == &connection; });
  connections_.erase(keep);
}

void EndpointCore::start_accept(IncomingHandler handler) {
  if (!incoming_.empty()) {
    auto connection = std::move(incoming_.front());
    incoming_.pop_front();
    complete_now(std::move(handler), strand_, error_code{}, std::move(connection));
    post_start_waiting();
    return;
  }
  if (closing_ || !takes_connections_) {
    complete_now(std::move(handler), strand_, error_code(asio::error::shut_down),
                 std::shared_ptr<ConnectionCore>());
    return;
  }
  acceptors_.park(std::move(handler), strand_, [weak = weak_from_this()](std::uint64_t generation) {
    if (auto self = weak.lock()) {
      self->acceptors_.cancel(generation, asio::error::operation_aborted,
                              std::shared_ptr<ConnectionCore>());
    }
  });
}

void EndpointCore::stop_taking_connections() {
  if (!takes_connections_) {
    return;
  }
  takes_connections_ = false;
  tls_->stop_taking_connections();
  std::deque<std::shared_ptr<ConnectionCore>> waiting = std::move(incoming_);
  incoming_.clear();
  for (const std::shared_ptr<ConnectionCore>& connection : waiting) {
    connection->refuse_unaccepted();
  }
  acceptors_.complete_all(error_code(asio::error::shut_down), std::shared_ptr<ConnectionCore>());
}

void EndpointCore::start_closed(DoneHandler handler) {
  if (closed_.load()) {
    complete_now(std::move(handler), strand_, error_code{});
    return;
  }
  closed_waiters_.park(std::move(handler), strand_,
                       [weak = weak_from_this()](std::uint64_t generation) {
                         if (auto self = weak.lock()) {
                           self->closed_waiters_.cancel(generation, asio::error::operation_aborted);
                         }
                       });
}

void EndpointCore::run_writes() {
  if (in_run_writes_) {
    return;
  }
  in_run_writes_ = true;
  while (blocked_sender_ == nullptr) {
    writers_.swap(touched_);
    bool batch_full = false;
    for (std::size_t i = 0; i < writers_.size(); ++i) {
      auto connection = writers_[i].lock();
      if (!connection) {
        continue;
      }
      if (batch_full) {
        touched_.push_back(writers_[i]);
        continue;
      }
      connection->in_write_list = false;
      if (!connection->write()) {
        // Its turn comes again once the batch is out.
        batch_full = true;
        connection->in_write_list = true;
        touched_.push_back(writers_[i]);
      }
    }
    writers_.clear();
    if (WaySender* blocked = batch_.flush()) {
      blocked_sender_ = blocked;
      spawn_task("endpoint waiting to send", wait_writable(*blocked));
      break;
    }
    if (touched_.empty()) {
      break;
    }
  }
  in_run_writes_ = false;
}

asio::awaitable<base::Result<void>> EndpointCore::wait_writable(WaySender& sender) {
  auto ready = co_await sender.wait_writable();
  blocked_sender_ = nullptr;
  if (ready && !closing_) {
    run_writes();
  }
  co_return ready;
}

asio::awaitable<base::Result<void>> EndpointCore::receive_loop(std::size_t socket) {
  auto self = shared_from_this();
  while (!closing_) {
    auto received = sockets_[socket]->receive(receive_batch_);
    if (!received) {
      if (received.error().is(base::ErrorKind::WouldBlock)) {
        if (auto readable = co_await sockets_[socket]->wait_readable(); !readable) {
          co_return readable; // the socket closed
        }
        continue;
      }
      if (received.error().is(base::ErrorKind::Cancelled)) {
        co_return received;
      }
      // An error report of an earlier send (an ICMP answer); the socket goes on.
      log_.debug("receiving: {}", received.error());
      continue;
    }
    begin_receive_batch();
    for (const sys::ReceivedDatagram& entry : receive_batch_.datagrams()) {
      for (std::size_t at = 0; at < entry.data.size(); at += entry.segment_size) {
        on_datagram(socket, entry.from,
                    entry.data.subspan(at, std::min(entry.segment_size, entry.data.size() - at)));
      }
    }
    end_receive_batch();
    // Let timers and the application's operations in before the next batch.
    co_await asio::post(strand_, asio::use_awaitable);
  }
  co_return base::ok();
}

void EndpointCore::begin_receive_batch() {
  in_receive_batch_ = true;
  batch_time_ = clock_->now();
}

void EndpointCore::end_receive_batch() {
  in_receive_batch_ = false;
  forget_batch_route();
  for (const std::shared_ptr<ConnectionCore>& connection : readers_due_) {
    connection->hand_datagrams_to_reader();
  }
  readers_due_.clear();
  run_writes();
}

void EndpointCore::run_due_timers(base::Clock::time_point now) {
  // Each due connection runs once per pass, so one whose next deadline is again now cannot
  // hold the loop.
  due_.clear();
  while (!deadlines_.empty() && deadlines_.earliest() <= now) {
    ConnectionCore& connection = deadlines_.front();
    deadlines_.remove(connection);
    // Out of the table now: whatever the timer leaves as the next deadline goes back in, even
    // when it is the same instant.
    connection.forget_deadline();
    due_.push_back(connection.shared_from_this());
  }
  for (std::size_t i = 0; i < due_.size(); ++i) {
    due_[i]->on_timer();
  }
  due_.clear();
  end_stalled_handshakes(now);
  if (waiting_wake_ && *waiting_wake_ <= now) {
    start_waiting(now);
  }
  run_writes();
}

asio::awaitable<base::Result<void>> EndpointCore::timer_loop() {
  auto self = shared_from_this();
  while (!closing_) {
    base::Clock::time_point now = clock_->now();
    run_due_timers(now);
    wake_.expires_at(asio::steady_timer::time_point::max());
    const std::optional<base::Clock::time_point> next = next_wake();
    if (!next) {
      armed_.reset();
      (void)co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // A deadline that is already due again waits one timer granularity, not zero: the QUIC
    // library's timers are no finer, and a zero wait would spin.
    armed_ = std::max(*next, now + TIMER_GRANULARITY);
    (void)co_await (clock_->wait_until(*armed_) ||
                    wake_.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  armed_.reset();
  co_return base::ok();
}

void EndpointCore::on_datagram(std::size_t socket, const sys::SocketAddress& from,
                               base::ByteView data) {
  on_datagram(Way{senders_[socket].get(), from}, data);
}

void EndpointCore::on_datagram(const Way& way, base::ByteView data) {
  if (is_probe(data)) {
    on_probe(way, data);
    return;
  }
  ngtcp2_version_cid ids{};
  int rv = ngtcp2_pkt_decode_version_cid(&ids, data.data(), data.size(), ConnectionCore::CID_BYTES);
  bool long_header = !data.empty() && (data[0] & 0x80) != 0;
  // The library knows more versions than we speak; every one but ours (and 0, which is a
  // Version Negotiation packet itself) gets the list of ours.
  if ((rv == 0 || rv == NGTCP2_ERR_VERSION_NEGOTIATION) && long_header && ids.version != 0 &&
      ids.version != NGTCP2_PROTO_VER_V1) {
    send_version_negotiation(way, ids, data.size());
    return;
  }
  if (rv != 0) {
    return; // not QUIC
  }
  const CidKey dcid = cid_key(ids.dcid, ids.dcidlen);
  // Held while the packet is read, which may change the routes that hold the connection.
  std::shared_ptr<ConnectionCore> connection;
  if (batch_cid_ && *batch_cid_ == dcid) {
    connection = batch_connection_;
  } else {
    auto found = by_cid_.find(dcid);
    if (found == by_cid_.end()) {
      // Only a long header's first byte with the Initial type can start a connection.
      bool initial = (data[0] & 0x80) != 0 && ((data[0] & 0x30) >> 4) == 0;
      if (initial && ids.version == NGTCP2_PROTO_VER_V1) {
        accept_initial(way, data);
      }
      return;
    }
    connection = found->second;
    if (in_receive_batch_) {
      batch_cid_ = dcid;
      batch_connection_ = connection;
    }
  }
  if (connection->on_packet(way, data) != PacketOutcome::Accepted) {
    connection->abandon();
  }
}

void EndpointCore::on_probe(const Way& way, base::ByteView data) {
  if (closing_) {
    return;
  }
  auto sender = probe_sender(data);
  if (!sender) {
    return;
  }
  // Only peers of established connections are heard, so a probe from anyone else costs no
  // key derivation and gets no answer.
  auto [first, last] = by_peer_.equal_range(*sender);
  if (first == last) {
    return;
  }
  std::vector<std::shared_ptr<ConnectionCore>> peers;
  for (auto at = first; at != last; ++at) {
    peers.push_back(at->second->shared_from_this());
  }
  const ProbeKeys* keys = peers.front()->probe_keys();
  auto message = open_probe(*keys, data);
  if (!message) {
    log_.trace("probe from {} at {}: {}", sender->short_id(), way.remote.to_string(),
               message.error());
    return;
  }
  if (const Ping* ping = std::get_if<Ping>(&*message)) {
    // Answered on the way it came by, naming where it came from.
    if (auto pong = seal_probe(*keys, id_, Pong{ping->tx, way.remote}); pong) {
      (void)batch_.add(way, *pong, Grouping::Alone);
    }
    for (const auto& connection : peers) {
      connection->on_peer_ping(way);
    }
  } else if (const Pong* pong = std::get_if<Pong>(&*message)) {
    for (const auto& connection : peers) {
      if (connection->on_pong(way, *pong)) {
        // Only an answer to our own ping tells where our packets come from.
        auto socket = std::ranges::find_if(
            senders_, [&](const auto& sender) { return sender.get() == way.sender; });
        if (socket != senders_.end() &&
            own_addresses_.add_reflexive(static_cast<std::size_t>(socket - senders_.begin()),
                                         pong->seen)) {
          on_own_addresses_changed();
        }
        break;
      }
    }
  } else if (const CallMe* call = std::get_if<CallMe>(&*message)) {
    for (const auto& connection : peers) {
      connection->on_call_me(*call);
    }
  }
}

void EndpointCore::accept_initial(const Way& way, base::ByteView data) {
  if (closing_ || config_.protocols.empty()) {
    return;
  }
  ngtcp2_pkt_hd header{};
  int rv = ngtcp2_accept(&header, data.data(), data.size());
  if (rv == NGTCP2_ERR_RETRY) {
    send_retry(way, header);
    return;
  }
  if (rv != 0) {
    return;
  }
  std::optional<ngtcp2_cid> original;
  if (header.token.len > 0) {
    original = tokens_.validate({header.token.base, header.token.len}, way.remote, clock_->now());
    if (!original) {
      return; // a token we did not issue, or issued too long ago
    }
  }
  using Guard = HandshakeGuard<ConnectionCore*>;
  // Every peer reached through a relay has a stand-in address of one /64 of ours: counted as
  // one source, a storm of devices behind relays would share one source's few places.
  const sys::IpAddress source =
      way.sender->kind() == PathKind::Relay ? way.remote.ip : handshake_source(way.remote.ip);
  // The later datagrams of a waiting client's first flight wait with it: answered alone, a
  // ClientHello's second part starts nothing.
  if (original && !waiting_.empty()) {
    const CidKey dcid = cid_key(header.dcid.data, header.dcid.datalen);
    if (std::ranges::any_of(
            waiting_, [&](const WaitingInitial& w) { return w.dcid == dcid && w.way == way; })) {
      hold_initial(way, source, original, data);
      return;
    }
  }
  if (incoming_.size() >= config_.backlog) {
    // The application has a backlog's worth of connections to take: the client waits
    // (held when it proved its address, else until it sends its Initial again) rather than
    // finishing a handshake to be refused.
    if (original) {
      hold_initial(way, source, original, data);
    } else {
      ++handshake_counts_.initials_ignored;
    }
    return;
  }
  const Guard::Verdict verdict =
      guard_.on_initial_from_source(source, original.has_value(), clock_->now());
  switch (verdict.decision) {
  case Guard::Decision::Answer:
    break;
  case Guard::Decision::Retry:
    send_retry(way, header);
    return;
  case Guard::Decision::Wait:
    hold_initial(way, source, original, data);
    return;
  }
  answer_initial(way, source, header, original, verdict.evict.value_or(nullptr), data);
}

void EndpointCore::answer_initial(const Way& way, const sys::IpAddress& source,
                                  const ngtcp2_pkt_hd& header,
                                  const std::optional<ngtcp2_cid>& original, ConnectionCore* evict,
                                  base::ByteView data) {
  if (evict != nullptr) {
    ++handshake_counts_.evicted;
    // The newcomer proved its address; the handshake that made least progress makes room.
    evict->abandon();
  }
  auto connection = ConnectionCore::answer(shared_from_this(), header, way, original);
  if (!connection) {
    log_.debug("answering {}: {}", way.remote.to_string(), connection.error());
    return;
  }
  connections_.insert(*connection);
  guard_.started_from_source(connection->get(), source, original.has_value(), clock_->now());
  if (const std::optional<base::Clock::time_point> stall = guard_.next_stall_deadline()) {
    wake_for(*stall);
  }
  switch ((*connection)->on_packet(way, data)) {
  case PacketOutcome::Accepted:
    break;
  case PacketOutcome::SendRetry:
    // A ClientHello too big for one packet whose first part is late or lost. Without a
    // token, a Retry restarts the handshake; with one, the client sends both parts again.
    if (!original) {
      send_retry(way, header);
    }
    (*connection)->abandon();
    break;
  case PacketOutcome::Drop:
    (*connection)->abandon();
    break;
  }
}

void EndpointCore::send_version_negotiation(const Way& way, const ngtcp2_version_cid& ids,
                                            std::size_t datagram_size) {
  // Only a datagram as large as a client's first must be is answered, so the answer never
  // amplifies; an endpoint that serves nothing answers nothing.
  if (closing_ || config_.protocols.empty() || datagram_size < MIN_UDP_PAYLOAD) {
    return;
  }
  std::uint8_t unused = 0;
  crypto::random_bytes({&unused, 1});
  const std::uint32_t ours[] = {NGTCP2_PROTO_VER_V1};
  std::array<std::uint8_t, 1 + 4 + 2 * (1 + 255) + sizeof ours> packet{};
  ngtcp2_ssize written = ngtcp2_pkt_write_version_negotiation(packet.data(), packet.size(), unused,
                                                              ids.scid, ids.scidlen, ids.dcid,
                                                              ids.dcidlen, ours, std::size(ours));
  if (written > 0) {
    (void)batch_.add(way, {packet.data(), static_cast<std::size_t>(written)}, Grouping::Alone);
  }
}

void EndpointCore::send_retry(const Way& way, const ngtcp2_pkt_hd& header) {
  ngtcp2_cid scid{};
  scid.datalen = ConnectionCore::CID_BYTES;
  crypto::random_bytes({scid.data, scid.datalen});
  base::Bytes token = tokens_.issue(header.dcid, way.remote, clock_->now());
  std::array<std::uint8_t, 256> packet{};
  ngtcp2_ssize written =
      write_retry_packet(packet, header.version, header.scid, scid, header.dcid, token);
  if (written > 0) {
    ++handshake_counts_.retries_sent;
    (void)batch_.add(way, {packet.data(), static_cast<std::size_t>(written)}, Grouping::Alone);
  }
}

void EndpointCore::begin_close() {
  closing_ = true;
  // Close packets into the batch first: each connection's own (a code it was closed with is
  // sent again, in case it never got out), the endpoint's for the others.
  std::vector<std::shared_ptr<ConnectionCore>> all(connections_.begin(), connections_.end());
  for (const auto& connection : all) {
    connection->close_for_endpoint();
  }
  incoming_.clear();
  waiting_.clear();
  waiting_by_source_.clear();
  waiting_wake_.reset();
  acceptors_.complete_all(error_code(asio::error::shut_down), std::shared_ptr<ConnectionCore>());
  address_waiters_.complete_all(error_code(asio::error::shut_down), TransportAddresses{});
  wake_.cancel();
  interfaces_wake_.cancel();
  publish_wake_.cancel();
  reporter_->close();
}

asio::awaitable<void> EndpointCore::send_close_packets() {
  base::Clock::time_point give_up = clock_->now() + CLOSE_PACKETS_WAIT;
  for (WaySender* blocked = batch_.flush(); blocked != nullptr && clock_->now() < give_up;
       blocked = batch_.flush()) {
    (void)co_await (blocked->wait_writable() || clock_->wait_until(give_up));
  }
}

void EndpointCore::close_sockets() {
  for (const auto& socket : sockets_) {
    socket->close();
  }
  // After the close packets: a relay session sends what it holds before its own close.
  relays_.close();
}

asio::awaitable<void> EndpointCore::close() {
  auto self = shared_from_this();
  if (!closing_) {
    // What was posted before the close runs first, so a connection closed just before sends
    // its own close rather than the endpoint's.
    co_await asio::post(strand_, asio::use_awaitable);
  }
  if (closing_) {
    (void)co_await asio::async_initiate<const decltype(asio::as_tuple(asio::use_awaitable))&,
                                        void(error_code)>(
        [this](auto handler) { start_closed(DoneHandler(std::move(handler))); },
        asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  begin_close();
  co_await send_close_packets();
  close_sockets();
  // After the connections' close packets, which must not wait for the routers.
  co_await close_mappers();
  if (live_tasks_ > 0) {
    tasks_done_.expires_at(asio::steady_timer::time_point::max());
    (void)co_await tasks_done_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  forget_batch_route();
  by_cid_.clear();
  by_peer_.clear();
  deadlines_.clear();
  closed_.store(true);
  closed_waiters_.complete_all(error_code{});
}

} // namespace quorvel::transport::detail
