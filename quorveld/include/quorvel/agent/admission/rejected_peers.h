#pragma once
// The guard that keeps refused peers from flooding the logs.
//
// In each window of 600 seconds the first 10 distinct refused peers are logged and audited
// (`Rejected`) one by one; every further refusal of the window is only counted, and the
// counts are logged and audited (`RejectedMore`) once, when the window ends. A window in which
// nothing was counted is never reported; one in which something was counted lasts until its
// report, and refusals that come meanwhile belong to it.

#include "quorvel/agent/audit/audit_log.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::agent {

inline constexpr std::chrono::seconds REJECTION_WINDOW{600};
inline constexpr std::size_t REJECTIONS_LOGGED_PER_WINDOW = 10;
inline constexpr std::size_t REJECTION_COUNTED_PEERS_LIMIT = 4096;

inline constexpr std::string_view REJECTED_UNTRUSTED_PEER = "rejected untrusted peer";
inline constexpr std::string_view REJECTED_MORE_UNTRUSTED_PEERS = "rejected more untrusted peers";

// The guard's answer to one refusal.
struct RejectionVerdict {
  struct LogPeer {
    friend bool operator==(const LogPeer&, const LogPeer&) = default;
  };
  struct Nothing {
    friend bool operator==(const Nothing&, const Nothing&) = default;
  };
  // The first counted refusal of the window: report the window once `delay` has passed.
  struct ReportAfter {
    base::Clock::duration delay;
    friend bool operator==(const ReportAfter&, const ReportAfter&) = default;
  };
  std::variant<LogPeer, Nothing, ReportAfter> value;

  friend bool operator==(const RejectionVerdict&, const RejectionVerdict&) = default;
};

// What a window counted beyond the peers it logged.
struct RejectionCounts {
  std::uint64_t connections = 0;
  // Distinct peers among them, at most `REJECTION_COUNTED_PEERS_LIMIT`.
  std::uint64_t devices = 0;

  friend bool operator==(const RejectionCounts&, const RejectionCounts&) = default;
};

class Rejections {
public:
  // Decides on one refusal of `peer` at the monotonic instant `now`.
  RejectionVerdict note_rejection(const crypto::EndpointId& peer, base::Clock::time_point now);
  // Ends the window: its counts, and an empty guard from now on.
  RejectionCounts take_rejection_window();

private:
  struct Window {
    // At most `REJECTIONS_LOGGED_PER_WINDOW`, in the order of their first refusal.
    std::vector<crypto::EndpointId> logged_peers;
    // None before the first refusal and after each report.
    std::optional<base::Clock::time_point> started_at;
    std::uint64_t counted = 0;
    std::set<crypto::EndpointId> counted_peers;
  };

  std::mutex mu_;
  Window window_; // guarded by mu_
};

// Sleeps for `delay` on `clock`, then reports the window's counts in the log and the audit
// log. Fails only with kind Cancelled, when stopped first.
boost::asio::awaitable<base::Result<void>>
report_more_rejections(base::Clock::duration delay, std::shared_ptr<Rejections> rejections,
                       std::shared_ptr<Audit> audit, base::Clock& clock);

// Reports one refusal of `peer`: logged and audited, counted, or counted with the window's
// report started on `executor`. Never fails.
void record_rejected_peer(const std::shared_ptr<Rejections>& rejections,
                          const std::shared_ptr<Audit>& audit, base::Clock& clock,
                          const boost::asio::any_io_executor& executor,
                          const crypto::EndpointId& peer);

} // namespace quorvel::agent
