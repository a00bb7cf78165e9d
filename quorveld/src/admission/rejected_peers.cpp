/*
 * Bounds the log lines and audit records that rejected peers can cause. record_rejected_peer asks
 * Rejections for a verdict, and the verdict names the peer in the log, schedules a summary for
 * later, or asks for nothing. The summary coroutine sleeps until the window ends, takes the counts
 * and writes them once. Taking the counts also empties the window, so the next rejection opens a
 * new one.
 */
#include "quorvel/agent/admission/rejected_peers.h"

#include "quorvel/proto/audit_record.h"

#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"

#include <algorithm>
#include <utility>

namespace quorvel::agent {

RejectionVerdict Rejections::note_rejection(const crypto::EndpointId& peer,
                                            base::Clock::time_point now) {
  std::lock_guard lock(mu_);
  // While something is counted the window waits for its report, which replaces it.
  if (window_.counted == 0 &&
      (!window_.started_at || now - *window_.started_at >= REJECTION_WINDOW)) {
    window_ = Window{};
    window_.started_at = now;
  }
  // A peer already logged in this window fails the second test and is counted below, so one that
  // keeps reconnecting uses a single named slot.
  if (window_.logged_peers.size() < REJECTIONS_LOGGED_PER_WINDOW &&
      std::ranges::find(window_.logged_peers, peer) == window_.logged_peers.end()) {
    window_.logged_peers.push_back(peer);
    return {RejectionVerdict::LogPeer{}};
  }
  ++window_.counted;
  if (window_.counted_peers.size() < REJECTION_COUNTED_PEERS_LIMIT) {
    window_.counted_peers.insert(peer);
  }
  // The first counted rejection schedules the summary; later ones just raise the counts that
  // summary will read.
  if (window_.counted != 1) {
    return {RejectionVerdict::Nothing{}};
  }
  // started_at is set by now. A window begun 10 s ago gives a delay of REJECTION_WINDOW less 10 s.
  const base::Clock::time_point ends = *window_.started_at + REJECTION_WINDOW;
  return {RejectionVerdict::ReportAfter{ends > now ? ends - now : base::Clock::duration::zero()}};
}

RejectionCounts Rejections::take_rejection_window() {
  std::lock_guard lock(mu_);
  // devices stops growing at REJECTION_COUNTED_PEERS_LIMIT while connections goes on rising.
  RejectionCounts counts{window_.counted, window_.counted_peers.size()};
  window_ = Window{};
  return counts;
}

boost::asio::awaitable<base::Result<void>>
report_more_rejections(base::Clock::duration delay, std::shared_ptr<Rejections> rejections,
                       std::shared_ptr<Audit> audit, base::Clock& clock) {
  if (base::Result<void> slept = co_await clock.wait_for(delay); !slept) {
    co_return slept;
  }
  const RejectionCounts counts = rejections->take_rejection_window();
  base::log::Logger("quorveld")
      .with("connections", counts.connections)
      .with("devices", counts.devices)
      .warn("{}", REJECTED_MORE_UNTRUSTED_PEERS);
  append_audit_record(
      *audit, std::nullopt,
      proto::AuditEvent{proto::AuditEvent::RejectedMore{counts.connections, counts.devices}});
  co_return base::Result<void>{};
}

void record_rejected_peer(const std::shared_ptr<Rejections>& rejections,
                          const std::shared_ptr<Audit>& audit, base::Clock& clock,
                          const boost::asio::any_io_executor& executor,
                          const crypto::EndpointId& peer) {
  const RejectionVerdict verdict = rejections->note_rejection(peer, clock.now());
  if (std::holds_alternative<RejectionVerdict::LogPeer>(verdict.value)) {
    base::log::Logger("quorveld")
        .with("peer", peer.to_string())
        .warn("{}", REJECTED_UNTRUSTED_PEER);
    append_audit_record(*audit, peer, proto::AuditEvent{proto::AuditEvent::Rejected{}});
    return;
  }
  if (const auto* report = std::get_if<RejectionVerdict::ReportAfter>(&verdict.value)) {
    // The coroutine holds its own shared pointers to rejections and audit, but refers to clock,
    // which must outlive the wait.
    base::spawn(executor, "report_more_rejections",
                report_more_rejections(report->delay, rejections, audit, clock),
                [](const base::Result<void>&) {});
  }
}

} // namespace quorvel::agent
