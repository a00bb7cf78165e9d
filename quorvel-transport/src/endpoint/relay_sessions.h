#pragma once
// The endpoint's sessions with relays.
//
// The endpoint keeps one session per entry of its relay map and follows the map while it
// runs: an entry added starts a session, an entry removed ends it, a changed access key
// starts it again; a session that fails or ends is started again after a backoff. A relay
// that a peer's addresses name but the map does not (the peer's home relay) gets a session
// on demand, which ends once no connection has used it for ON_DEMAND_IDLE. Packets that come
// through a session enter the endpoint as from the relay way of their sender's stand-in
// address, straight from the client's read buffer. Everything here, the sessions' clients
// too, runs on the endpoint's strand.

#include "relay/relay_sender.h"

#include "quorvel/transport/relay/relay_client.h"
#include "quorvel/transport/relay/relay_map.h"
#include "quorvel/transport/relay/relay_tls.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace quorvel::transport::detail {

class EndpointCore;

// The wait before starting a session again after it ended or failed, doubled after each
// failure up to the longest.
inline constexpr std::chrono::seconds RECONNECT_FIRST{1};
inline constexpr std::chrono::seconds RECONNECT_LONGEST{60};
// A session opened on demand ends once no connection has had a way through it for this long.
inline constexpr std::chrono::seconds ON_DEMAND_IDLE{60};

// A relay session that is up, as the endpoint's other parts (the net report) read it.
struct LiveRelaySession {
  // The map's entry as it is now (read when the list is made, so a change made without
  // notice shows too); for a session opened on demand, the defaults for its URL.
  RelayConfig config;
  std::shared_ptr<RelayClient> client;
  bool on_demand = false;
};

class RelaySessions {
public:
  explicit RelaySessions(EndpointCore& endpoint);
  RelaySessions(const RelaySessions&) = delete;
  RelaySessions& operator=(const RelaySessions&) = delete;
  ~RelaySessions();

  // Starts a session per map entry and the task that follows the map.
  void start();
  // Ends every session; the endpoint closes.
  void close();

  // The sender of ways through `url`, with a session on demand when the map has none.
  RelaySender* sender_for(const RelayUrl& url);
  StandInAddresses& stand_ins() { return stand_ins_; }

  // The sessions that are up, in URL order.
  std::vector<LiveRelaySession> live() const;
  // The first session of a map entry that is up, in URL order.
  std::optional<RelayUrl> first_up() const;
  // Counts the changes of the live sessions (one came up or ended) and of the map.
  std::uint64_t generation() const { return generation_; }
  // Completes once `generation()` differs from `seen`, or the endpoint closes.
  boost::asio::awaitable<void> wait_changed(std::uint64_t seen);

private:
  struct Session;
  // Hands a session's packets to the endpoint as the client reads them: the client runs on
  // the endpoint's strand, so they go in as a socket's batch does, without a copy. Told dead
  // when the session stops or the endpoint goes, after which it drops what comes.
  class Sink final : public RelayPacketSink {
  public:
    Sink(RelaySessions& owner, Session& session) : owner_(owner), session_(session) {}
    void on_packet(const EndpointId& from, base::ByteView packet) override;
    void end_of_read() override;
    // The owner goes: whatever the client still reads is dropped, and nothing of the owner's
    // is touched again.
    void orphan() {
      live = false;
      in_batch_ = false;
    }
    bool live = true;

  private:
    RelaySessions& owner_;
    Session& session_;
    // Between the first packet of a read and its end: the endpoint's receive batch is open.
    bool in_batch_ = false;
  };

  struct Session {
    Session(RelaySessions& owner, RelayConfig config, bool on_demand, RelaySender& sender,
            boost::asio::any_io_executor strand)
        : config(std::move(config)), on_demand(on_demand), sender(sender), wake(strand),
          sink(std::make_shared<Sink>(owner, *this)) {}
    RelayConfig config;
    bool on_demand;
    RelaySender& sender;
    std::shared_ptr<RelayClient> client;
    bool stopped = false;
    std::chrono::milliseconds backoff{0};
    // Cut short the backoff wait when the session stops.
    boost::asio::steady_timer wake;
    base::Clock::time_point last_used{};
    std::shared_ptr<Sink> sink;
  };

  RelaySender& sender_of(const RelayUrl& url);
  void open(const RelayConfig& config, bool on_demand);
  void stop(const RelayUrl& url);
  void apply(const RelayEntries& entries);
  void changed();
  // On-demand sessions that no connection used for ON_DEMAND_IDLE end.
  void sweep_on_demand(base::Clock::time_point now);
  base::Result<RelayClientConfig> client_config(const RelayConfig& config);

  // Applies each change of the map. It holds the endpoint weakly: its wait is parked in the
  // map's watch rather than with the executor, so a strong hold would keep an endpoint that
  // was dropped without a close alive for good. The watch is woken when the endpoint closes
  // or goes, which ends the task.
  static boost::asio::awaitable<void> follow_map(std::weak_ptr<EndpointCore> weak);
  // The endpoint's other tasks of relays; each keeps the endpoint alive while it runs and
  // ends when the endpoint closes.
  boost::asio::awaitable<base::Result<void>> run_session(std::shared_ptr<EndpointCore> keep,
                                                         std::shared_ptr<Session> session);
  boost::asio::awaitable<base::Result<void>> sweep_loop(std::shared_ptr<EndpointCore> keep);
  boost::asio::awaitable<void> receive_from(std::shared_ptr<Session> session);

  EndpointCore& endpoint_;
  StandInAddresses stand_ins_;
  // One per relay URL ever used, for the endpoint's life: ways point to them.
  std::map<RelayUrl, std::unique_ptr<RelaySender>> senders_;
  std::map<RelayUrl, std::shared_ptr<Session>> sessions_;
  std::shared_ptr<const RelayClientTls> tls_;
  std::uint64_t generation_ = 0;
  // Never expires; cancelled at each change, which wakes every `wait_changed`.
  boost::asio::steady_timer changed_;
  // Cancelled when the endpoint closes, which ends the sweep task.
  boost::asio::steady_timer stop_;
  // The map's watch, which the map task waits on.
  std::optional<RelayMap::Watch> watch_;
  bool closed_ = false;
  // Whether the task that ends unused on-demand sessions runs.
  bool sweeping_ = false;
};

} // namespace quorvel::transport::detail
