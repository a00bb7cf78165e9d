#pragma once
// Making an endpoint's net reports: when, what is asked, and what the answers mean.
//
// A round asks every relay at once (a ping through its session, and with discovery one
// question per bound address family) and waits for all answers; the relays' own time limits
// bound it. The choice of the home relay and the report made of a round's answers are
// decisions without I/O. `NetReporter` keeps the latest report and the waits for the next on
// the endpoint's strand, and its task makes a report when prompted and every
// NET_REPORT_EVERY.

#include "operations/parked_op.h"

#include "quorvel/transport/net_report/net_report.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/ip_address.h"
#include "quorvel/base/log.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace quorvel::transport::detail {

// Another relay takes the home relay's place only when it is nearer by more than this and by
// more than HOME_RELAY_MIN_SHARE of the home relay's latency: relays of about the same
// distance trade places by jitter alone, and each move changes where peers reach us.
inline constexpr std::chrono::milliseconds HOME_RELAY_MIN_GAIN{10};
inline constexpr double HOME_RELAY_MIN_SHARE = 0.25;

// The relay of lowest latency (of equal ones the first in URL order), or `home` while it
// answered and no relay is nearer by the margins above. None when `latency` is empty.
std::optional<RelayUrl>
choose_home_relay(const std::map<RelayUrl, std::chrono::nanoseconds>& latency,
                  const std::optional<RelayUrl>& home);

// What a relay's address discovery saw of the socket of `family`.
struct ObservedAddress {
  base::IpFamily family = base::IpFamily::V4;
  base::SocketAddress seen;
  friend bool operator==(const ObservedAddress&, const ObservedAddress&) = default;
};

// What one relay answered in a round; what it did not answer is absent.
struct RelayMeasurement {
  RelayUrl url;
  std::optional<std::chrono::nanoseconds> latency;
  std::vector<ObservedAddress> observed;
};

// The report of a round: UDP works over a family that some relay saw, and the home relay is
// chosen from the latencies with `previous_home` as the one held.
NetReport build_net_report(std::uint64_t number, base::Clock::time_point made,
                           const std::vector<RelayMeasurement>& measured,
                           const std::optional<RelayUrl>& previous_home);

// The relays a round asks, and the asking: the endpoint's relay sessions. Called on the
// endpoint's strand; an answer may complete anywhere.
class NetReportTargets {
public:
  struct Target {
    RelayUrl url;
    // Whether to ask its address discovery.
    bool discovery = false;
  };

  virtual ~NetReportTargets() = default;
  // The relays to ask now.
  virtual std::vector<Target> targets() = 0;
  // The round trip of a ping through the session to `url`.
  virtual boost::asio::awaitable<base::Result<std::chrono::nanoseconds>> ping(RelayUrl url) = 0;
  // Which address the discovery service of `url` sees for the socket of `family`.
  virtual boost::asio::awaitable<base::Result<base::SocketAddress>>
  discover(RelayUrl url, base::IpFamily family) = 0;
};

class EndpointCore;

// The relay sessions of the endpoint of `core` that serve an entry of its relay map, each
// asked for discovery when its entry (as the map holds it at the round's start) has
// discovery on and the relay offers it. Discovery asks the relay at the address its session
// reached when that is of the family asked, else at the first address of that family that
// the endpoint's resolver gives for the relay's host, on the entry's discovery port.
std::shared_ptr<NetReportTargets> relay_session_targets(std::weak_ptr<EndpointCore> core);

// One round: asks every target at once and completes with all answers, in the targets'
// order. A question that fails leaves its answer out (logged at debug level on `log`). Runs
// on a strand; the questions run on it too and keep `targets` alive until they end, even
// when the round itself was abandoned.
boost::asio::awaitable<std::vector<RelayMeasurement>>
measure_relays(std::shared_ptr<NetReportTargets> targets, std::vector<base::IpFamily> families,
               base::log::Logger log);

// Completes with the report asked for, or `asio::error::shut_down` once the endpoint closes,
// `operation_aborted` when the caller cancelled.
using NetReportHandler =
    boost::asio::any_completion_handler<void(boost::system::error_code, NetReport)>;

// Held by shared pointer, as parked waits reach it through a weak one.
class NetReporter final : public std::enable_shared_from_this<NetReporter> {
public:
  // `families`: those of the bound sockets. `clock` must outlive the reporter.
  NetReporter(boost::asio::any_io_executor strand, base::Clock& clock,
              std::shared_ptr<NetReportTargets> targets, std::vector<base::IpFamily> families,
              base::log::Logger log);

  // The task, on the strand: makes a report at once, again when prompted and every
  // NET_REPORT_EVERY, until `close`. `on_report` runs on the strand with each new report
  // before any waiter sees it.
  boost::asio::awaitable<base::Result<void>> run(std::function<void(const NetReport&)> on_report);
  // Asks for a report: the next round starts at once, or right after the one in progress.
  void prompt();
  // Ends `run` at its next step and every wait.
  void close();

  const std::optional<NetReport>& latest() const { return latest_; }
  // Completes with the latest report once its number is above `number`: at once when it is,
  // else with the next report made.
  void start_after(std::uint64_t number, NetReportHandler handler);

private:
  boost::asio::any_io_executor strand_;
  base::Clock& clock_;
  std::shared_ptr<NetReportTargets> targets_;
  std::vector<base::IpFamily> families_;
  base::log::Logger log_;

  // On the strand.
  std::optional<NetReport> latest_;
  bool prompted_ = false;
  bool in_round_ = false;
  bool closed_ = false;
  // Wakes the task from its wait between rounds (a prompt or the close), or from a round (the
  // close only: a prompt waits for the round to end).
  boost::asio::steady_timer wake_;
  ParkedQueue<void(boost::system::error_code, NetReport)> waiters_;
};

} // namespace quorvel::transport::detail
