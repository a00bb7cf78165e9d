#pragma once
// The real ways below a connection's one QUIC path, and the choice among them.
//
// QUIC sees a single fixed path per connection. Which way a packet really takes is decided
// here. A way is a sender and the peer's address behind it: one of the endpoint's UDP
// sockets and a UDP address of the peer, or a relay session and the peer's stand-in address
// (relay_sender.h). A dialling
// connection may know several addresses of its peer, and both ends learn more from probes;
// the selector below picks the way each packet takes.

#include "paths/probe.h"

#include "quorvel/transport/addresses/relay_url.h"
#include "quorvel/transport/paths/packet_socket.h"
#include "quorvel/transport/paths/path_stats.h"

#include "quorvel/sys/udp_socket.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorvel::transport::detail {

// What the packets of a way go out through. Owned by the endpoint, which outlives every
// way; used on the endpoint's strand.
class WaySender {
public:
  virtual ~WaySender() = default;

  // How its ways show in a connection's statistics.
  virtual PathKind kind() const = 0;
  // The relay its ways go through; null for direct ways.
  virtual const RelayUrl* relay_url() const { return nullptr; }
  // The local address its packets leave from; unspecified when bound to all addresses.
  virtual sys::SocketAddress local_address() const = 0;
  // Whether one send entry may carry many datagrams of one size (`segment_size`).
  virtual bool supports_segmentation() const = 0;
  // Sends datagrams to the ways' remote addresses, as `PacketSocket::send`: at least one
  // entry sent, or WouldBlock, or a failure of the first entry alone.
  virtual base::Result<std::size_t> send(std::span<const sys::OutgoingDatagram> batch) = 0;
  // Completes when `send` may take more; fails once the sender closed.
  virtual boost::asio::awaitable<base::Result<void>> wait_writable() = 0;
};

// One way: a sender and the peer's address behind it. A handle, cheap to copy and compare.
struct Way {
  WaySender* sender = nullptr;
  sys::SocketAddress remote;

  friend bool operator==(const Way&, const Way&) = default;
};

// One of the endpoint's sockets as a sender of direct ways.
class SocketSender final : public WaySender {
public:
  explicit SocketSender(PacketSocket& socket) : socket_(socket), local_(socket.local_address()) {}

  PathKind kind() const override { return PathKind::Direct; }
  sys::SocketAddress local_address() const override { return local_; }
  // Asked each time: a socket stops segmenting when its device refuses it.
  bool supports_segmentation() const override { return socket_.supports_segmentation(); }
  base::Result<std::size_t> send(std::span<const sys::OutgoingDatagram> batch) override {
    return socket_.send(batch);
  }
  boost::asio::awaitable<base::Result<void>> wait_writable() override {
    return socket_.wait_writable();
  }

private:
  PacketSocket& socket_;
  sys::SocketAddress local_;
};

// How often each way is pinged while a connection has more than one, and how long a way
// counts as answering after its last pong: two pings may go unanswered before it stops.
inline constexpr std::chrono::seconds PING_EVERY{2};
inline constexpr std::chrono::seconds ANSWERING_FOR{5};
// Pings wait for the next tick of this clock (from the steady clock's epoch), so that those
// of many connections leave together: each ping goes out up to a tick after it is due.
inline constexpr std::chrono::milliseconds PROBE_TICK{10};
// A relay way is pinged only every SPARE_RELAY_PING_EVERY while the selected way is a direct
// one that answers every ping: the relay is then the way back, not a way to move to (its round
// trip counts RELAY_RTT_HANDICAP longer), and thousands of connections each pinging it every
// PING_EVERY cost a busy endpoint more than their traffic. The first ping of the selected way
// that goes unanswered makes the relay due at once, so that it answers by the time the
// selected way stops counting as answering.
inline constexpr std::chrono::seconds SPARE_RELAY_PING_EVERY{10};
// A way whose last this many pings went unanswered is pinged only every QUIET_PING_EVERY, so
// that addresses that never work cost little while one that comes back is found again.
inline constexpr std::uint32_t MISSES_BEFORE_QUIET = 5;
inline constexpr std::chrono::seconds QUIET_PING_EVERY{15};
// The most ways one connection keeps; a call-me message holds no more addresses either.
inline constexpr std::size_t MAX_WAYS = 16;
// A relay way's round trip counts this much longer when ways are compared: a relay carries
// every client's packets over TCP, with its head-of-line blocking, and it stays the way back
// when a direct one fails, so a direct way about as fast is the better one.
inline constexpr std::chrono::milliseconds RELAY_RTT_HANDICAP{10};
// Ways are compared by the least of their last this many round trips (PING_EVERY apart): a
// pong waits in the queues of a busy endpoint, more on a way whose socket is the busier, so
// the latest answers of the way that carries the load look slow while the way is not; a way
// that really got slower is slow in all of them.
inline constexpr std::size_t ROUND_TRIPS_COMPARED = 4;

// Where a way came from.
enum class WayOrigin {
  // An address the caller of `connect` gave.
  Dialled,
  // The way the first packet of an answering connection came by.
  FirstPacket,
  // A way the peer pinged us from.
  PeerPinged,
  // An address of the peer's call-me message.
  CallMe,
};

// One candidate way with what probing learnt of it.
struct WayInfo {
  Way way;
  WayOrigin origin = WayOrigin::Dialled;
  // The latest ping sent on it, until its pong comes or the next ping replaces it.
  std::optional<ProbeTx> pending;
  base::Clock::time_point pending_since{};
  // Whether the peer had sent us anything on this way before the pending ping left: its router
  // then lets our packets in, so that ping is on its way rather than dropped at the door.
  bool pending_after_peer_spoke = false;
  // A ping that a ping back replaced before its pace was up: still in flight, so its pong
  // still answers (with its own round trip).
  std::optional<ProbeTx> overtaken;
  base::Clock::time_point overtaken_since{};
  // Whether anything of the peer (a packet or a ping) has come by this way.
  bool peer_spoke = false;
  std::optional<base::Clock::time_point> last_pong;
  // Round trip of the latest answered ping.
  std::optional<std::chrono::nanoseconds> rtt;
  // The round trips of the latest answered pings, at most ROUND_TRIPS_COMPARED, the oldest
  // replaced first.
  std::array<std::chrono::nanoseconds, ROUND_TRIPS_COMPARED> recent_rtts{};
  std::size_t recent_count = 0;
  std::size_t recent_next = 0;
  // Pings in a row that got no pong.
  std::uint32_t misses = 0;
  // When a ping of the peer on this way last made us ping it again at once.
  std::optional<base::Clock::time_point> pinged_back;
  base::Clock::time_point next_ping{};
  // QUIC packets (UDP payloads) over this way, and probes.
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_packets = 0;
  std::uint64_t rx_packets = 0;
  std::uint64_t pings_sent = 0;
  std::uint64_t pongs_received = 0;

  // Whether a pong came recently enough to send on it.
  bool is_answering(base::Clock::time_point now) const {
    return last_pong && now - *last_pong < ANSWERING_FOR;
  }
  // Keeps `sample` among the recent round trips.
  void add_rtt(std::chrono::nanoseconds sample) {
    rtt = sample;
    recent_rtts[recent_next] = sample;
    recent_next = (recent_next + 1) % ROUND_TRIPS_COMPARED;
    recent_count = std::min(recent_count + 1, ROUND_TRIPS_COMPARED);
  }
  // The round trip that ways are compared by: the least recent one, a relay's counted
  // longer. Only for a way that answered.
  std::chrono::nanoseconds compared_rtt() const {
    const std::chrono::nanoseconds least = *std::min_element(
        recent_rtts.begin(), recent_rtts.begin() + static_cast<std::ptrdiff_t>(recent_count));
    return least + (way.sender->kind() == PathKind::Relay ? RELAY_RTT_HANDICAP
                                                          : std::chrono::milliseconds(0));
  }
};

// The ways of one connection and the choice among them. Decisions only: the connection sends
// the pings and packets, and passes the time in.
//
// Until a packet that decrypts comes back, a dialling connection sends on all its ways, then
// on the way that packet came by; an answering connection starts on the way its first packet
// came by. Once the connection is established and has more than one way, it pings each way
// every PING_EVERY and moves to the way with the lowest round trip among those that answer
// (a relay's counted RELAY_RTT_HANDICAP longer); a way that stops answering is left for the
// best one that still does. A way is only ever
// chosen on a pong that answers a ping sent on it, which no one without the probe keys can
// make, so a forged or replayed packet never redirects the connection.
class WaySelector {
public:
  // A dialling connection: candidates in the caller's order, at least one.
  static WaySelector dialling(std::vector<Way> candidates);
  // An answering connection: the way its first packet came by.
  static WaySelector answering(Way first);

  // Where the next packets go.
  std::span<const Way> send_ways() const;
  std::optional<Way> selected() const { return selected_; }
  std::vector<Way> candidates() const;
  const std::vector<WayInfo>& ways() const { return ways_; }

  // A packet that decrypted came by `way`.
  void on_authenticated(const Way& way);

  // The connection is established: probing may start.
  void start_probing(base::Clock::time_point now);
  // Adds a way to probe; false when it is known already or no room is left.
  bool add(const Way& way, WayOrigin origin, base::Clock::time_point now);
  // The ways to ping now. Each must be followed by `on_ping_sent`.
  std::vector<Way> due_pings(base::Clock::time_point now) const;
  // The computer's network changed: what answered may not any more and what was quiet may
  // answer now, so every way is due at once and quiet ways go back to the usual pace.
  void probe_again(base::Clock::time_point now);
  void on_ping_sent(const Way& way, const ProbeTx& tx, base::Clock::time_point now);
  // The peer's ping came by `way`, so its side of the way is open now: a ping of ours that its
  // router dropped before the peer had sent anything need not be waited out for PING_EVERY.
  // True when the way, known and not answering, is due for a ping now; at most once per
  // PING_EVERY, so the peer's pings cannot make us ping faster than that, and never while a
  // ping of ours that left after the peer had spoken on the way awaits its pong: that one was
  // let in, and pinging again would only double the pings of both ends.
  bool ping_back(const Way& way, base::Clock::time_point now);
  // A pong came by `way` answering `tx`; true when it answered the latest ping on that way or
  // the one that a ping back overtook.
  bool on_pong(const Way& way, const ProbeTx& tx, base::Clock::time_point now);
  // Re-reads which ways still answer; true when the selected way changed.
  bool update(base::Clock::time_point now);
  // When the next ping is due or a way stops counting as answering; none while not probing.
  std::optional<base::Clock::time_point> next_deadline(base::Clock::time_point now) const;

  // QUIC packets through a way, for its counters.
  void count_sent(const Way& way, std::size_t bytes);
  void count_received(const Way& way, std::size_t bytes);

private:
  WayInfo* find(const Way& way);
  bool is_probing() const { return probing_ && ways_.size() > 1; }
  // How long after a ping on `info`'s way the next one is due.
  std::chrono::seconds ping_pace(const WayInfo& info, base::Clock::time_point now) const;
  // Whether the selected way is a direct one whose every ping lately was answered.
  bool direct_way_holds(base::Clock::time_point now) const;
  // The best answering way, or null.
  const WayInfo* best(base::Clock::time_point now) const;

  std::vector<WayInfo> ways_;
  std::optional<Way> selected_;
  // Before the first authenticated packet of a dialling connection: every candidate.
  std::vector<Way> dial_ways_;
  bool probing_ = false;
};

} // namespace quorvel::transport::detail
