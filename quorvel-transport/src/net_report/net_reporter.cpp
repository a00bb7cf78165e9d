/*
 * Measures the relays in rounds and turns each round's answers into a numbered NetReport. In
 * NetReporter::run, measure_relays spawns the pings and discoveries, which write into a shared
 * Round, and build_net_report folds the answers and picks the home relay. The report then goes to
 * the callback and the parked waiters, and run sleeps until the interval passes or prompt or close
 * wakes it. The state has no lock, so all calls belong on the one strand.
 */
#include "net_report/net_reporter.h"

#include "quorvel/base/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace quorvel::transport::detail {
namespace {
namespace asio = boost::asio;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

std::string_view family_name(base::IpFamily family) {
  return family == base::IpFamily::V4 ? "IPv4" : "IPv6";
}

// What the questions of one round share: their answers, and how many are still out.
struct Round {
  explicit Round(const asio::any_io_executor& executor) : all_done(executor) {}

  // One entry for each target, in order. The questions keep an index into it, so it is filled
  // before the first is spawned and not reordered after.
  std::vector<RelayMeasurement> measured;
  std::size_t open = 0;
  // Cancelled when the last question ends.
  asio::steady_timer all_done;
};

asio::awaitable<base::Result<void>> ask_ping(std::shared_ptr<NetReportTargets> targets,
                                             std::shared_ptr<Round> round, std::size_t relay,
                                             base::log::Logger log) {
  RelayUrl url = round->measured[relay].url;
  // Made before the co_await: g++ 12 destroys twice an argument copied into a coroutine
  // within a co_await expression.
  auto asking = targets->ping(url);
  base::Result<std::chrono::nanoseconds> rtt = co_await std::move(asking);
  // A failure is only logged: the latency stays empty, so the relay is left out of the choice of
  // home, and the round goes on.
  if (!rtt) {
    log.debug("pinging relay {}: {}", url.text(), rtt.error());
    co_return base::ok();
  }
  round->measured[relay].latency = *rtt;
  co_return base::ok();
}

asio::awaitable<base::Result<void>> ask_discovery(std::shared_ptr<NetReportTargets> targets,
                                                  std::shared_ptr<Round> round, std::size_t relay,
                                                  base::IpFamily family, base::log::Logger log) {
  RelayUrl url = round->measured[relay].url;
  auto asking = targets->discover(url, family); // made before the co_await, as in ask_ping
  base::Result<base::SocketAddress> seen = co_await std::move(asking);
  if (!seen) {
    log.debug("asking relay {} for this endpoint's {} address: {}", url.text(), family_name(family),
              seen.error());
    co_return base::ok();
  }
  round->measured[relay].observed.push_back({family, *seen});
  co_return base::ok();
}

} // namespace

std::optional<RelayUrl>
choose_home_relay(const std::map<RelayUrl, std::chrono::nanoseconds>& latency,
                  const std::optional<RelayUrl>& home) {
  // min_element keeps the first of equal ones, so ties go to the first URL.
  auto best = std::ranges::min_element(latency, {}, [](const auto& entry) { return entry.second; });
  if (best == latency.end()) {
    return std::nullopt;
  }
  if (home) {
    // A home that did not answer this round is not in the map, and the best relay takes over at
    // once.
    if (auto held = latency.find(*home); held != latency.end()) {
      const std::chrono::nanoseconds gain = held->second - best->second;
      const auto share =
          std::chrono::duration_cast<std::chrono::nanoseconds>(held->second * HOME_RELAY_MIN_SHARE);
      // The home changes only for a gain above both thresholds. If they were 10 ms and one half, a
      // home at 100 ms would stay against a best of 60 ms (gain 40, share 50) and give way to one
      // of 40 ms (gain 60).
      if (gain <= std::max<std::chrono::nanoseconds>(HOME_RELAY_MIN_GAIN, share)) {
        return home;
      }
    }
  }
  return best->first;
}

NetReport build_net_report(std::uint64_t number, base::Clock::time_point made,
                           const std::vector<RelayMeasurement>& measured,
                           const std::optional<RelayUrl>& previous_home) {
  NetReport report;
  report.number = number;
  report.made = made;
  for (const RelayMeasurement& relay : measured) {
    if (relay.latency) {
      report.relay_latency.emplace(relay.url, *relay.latency);
    }
    // Taken even when the ping failed, since the two questions are independent; one observed
    // address is enough to mark its family as working.
    for (const ObservedAddress& observed : relay.observed) {
      (observed.family == base::IpFamily::V4 ? report.udp_v4 : report.udp_v6) = true;
      report.reflexive.insert(observed.seen);
    }
  }
  report.home_relay = choose_home_relay(report.relay_latency, previous_home);
  return report;
}

asio::awaitable<std::vector<RelayMeasurement>>
measure_relays(std::shared_ptr<NetReportTargets> targets, std::vector<base::IpFamily> families,
               base::log::Logger log) {
  auto executor = co_await asio::this_coro::executor;
  auto round = std::make_shared<Round>(executor);
  const std::vector<NetReportTargets::Target> asked = targets->targets();
  for (const NetReportTargets::Target& target : asked) {
    round->measured.push_back({target.url, std::nullopt, {}});
  }
  // The timer serves as a signal: it never expires by itself, and the last on_done cancels it to
  // wake the wait below.
  round->all_done.expires_at(asio::steady_timer::time_point::max());
  auto on_done = [round](const base::Result<void>&) {
    if (--round->open == 0) {
      round->all_done.cancel();
    }
  };
  for (std::size_t relay = 0; relay < asked.size(); ++relay) {
    // Counted before the spawn, so that on_done can't take the unsigned count below zero. Three
    // relays, two of them with discovery, and two families make 3 + 2 * 2 = 7 questions.
    ++round->open;
    base::spawn(executor, "net report ping", ask_ping(targets, round, relay, log), on_done);
    if (!asked[relay].discovery) {
      continue;
    }
    for (base::IpFamily family : families) {
      ++round->open;
      base::spawn(executor, "net report discovery",
                  ask_discovery(targets, round, relay, family, log), on_done);
    }
  }
  // The questions run on this strand, so none ends between this test and the wait.
  if (round->open > 0) {
    (void)co_await round->all_done.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // A copy: a round that was cancelled (its endpoint closing) leaves questions out, which
  // still write their answers into the round when they end.
  co_return round->measured;
}

NetReporter::NetReporter(asio::any_io_executor strand, base::Clock& clock,
                         std::shared_ptr<NetReportTargets> targets,
                         std::vector<base::IpFamily> families, base::log::Logger log)
    : strand_(std::move(strand)), clock_(clock), targets_(std::move(targets)),
      families_(std::move(families)), log_(std::move(log)), wake_(strand_) {}

asio::awaitable<base::Result<void>>
NetReporter::run(std::function<void(const NetReport&)> on_report) {
  while (!closed_) {
    // Cleared before the round, so a prompt that comes during it is remembered and the next round
    // follows without the wait.
    prompted_ = false;
    in_round_ = true;
    wake_.expires_at(asio::steady_timer::time_point::max());
    // Made before the co_await, as in ask_ping.
    auto round = measure_relays(targets_, families_, log_);
    auto measured =
        co_await (std::move(round) || wake_.async_wait(asio::as_tuple(asio::use_awaitable)));
    in_round_ = false;
    // Index 1 means that close cancelled wake_ during the round; the std::get below needs index 0.
    if (closed_ || measured.index() != 0) {
      break;
    }
    const std::uint64_t number = latest_ ? latest_->number + 1 : 1;
    latest_ = build_net_report(number, clock_.now(), std::get<0>(measured),
                               latest_ ? latest_->home_relay : std::nullopt);
    log_.debug("net report {}: UDP over IPv4 {}, over IPv6 {}, {} relays answered, home relay {}",
               number, latest_->udp_v4, latest_->udp_v6, latest_->relay_latency.size(),
               latest_->home_relay ? latest_->home_relay->text() : "none");
    on_report(*latest_);
    waiters_.complete_all(error_code{}, *latest_);
    // on_report may have called prompt or close while nothing waited on wake_, so their cancel
    // woke nobody; the flags carry the request instead.
    if (!prompted_ && !closed_) {
      wake_.expires_at(asio::steady_timer::time_point::max());
      (void)co_await (clock_.wait_for(NET_REPORT_EVERY) ||
                      wake_.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
  }
  co_return base::ok();
}

void NetReporter::prompt() {
  prompted_ = true;
  // A running round is not cut short; the flag alone makes another follow it.
  if (!in_round_) {
    wake_.cancel();
  }
}

void NetReporter::close() {
  // Set before the cancel, so that run finds it when it wakes and leaves the loop.
  closed_ = true;
  wake_.cancel();
  waiters_.complete_all(error_code(asio::error::shut_down), NetReport{});
}

void NetReporter::start_after(std::uint64_t number, NetReportHandler handler) {
  // A caller who last saw report 4 gets report 5 at once if it is there, even after close; while 4
  // is still the latest, the handler waits for the next.
  if (latest_ && latest_->number > number) {
    complete_now(std::move(handler), strand_, error_code{}, *latest_);
    return;
  }
  if (closed_) {
    complete_now(std::move(handler), strand_, error_code(asio::error::shut_down), NetReport{});
    return;
  }
  // The weak pointer keeps a parked handler's cancellation from holding the reporter alive;
  // `generation` picks out the one waiter to cancel.
  waiters_.park(std::move(handler), strand_, [weak = weak_from_this()](std::uint64_t generation) {
    if (auto self = weak.lock()) {
      self->waiters_.cancel(generation, asio::error::operation_aborted, NetReport{});
    }
  });
}

} // namespace quorvel::transport::detail
