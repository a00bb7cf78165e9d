/*
 * Works out how fast a transfer moves and adds a list of transfers up into one summary.
 * summarize_transfers holds a transfer's mutex while it counts the status and, for a running one,
 * has recent_speed read the samples, so its caller must not already hold such a mutex. The locks
 * are taken one after another, so the totals can mix slightly different moments.
 */
#include "quorvel/desktop/files/transfers/transfer_summary.h"

#include "quorvel/base/overloaded.h"

#include <limits>
#include <mutex>

namespace quorvel::desktop {

// The span ends at `now`, not at the newest sample, so the speed sinks while no bytes arrive.
// 3,000,000 bytes over 1500 ms give 2,000,000 a second.
std::uint64_t recent_speed(const TransferState& state, base::Clock::time_point now) {
  if (state.samples.empty()) {
    return 0;
  }
  const SpeedSample& oldest = state.samples.front();
  const SpeedSample& newest = state.samples.back();
  // A negative span would become huge in the unsigned cast below.
  if (now <= oldest.at) {
    return 0;
  }
  const auto elapsed_ms = static_cast<unsigned __int128>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - oldest.at).count());
  if (elapsed_ms < static_cast<unsigned __int128>(SHORTEST_SPEED_SPAN.count())) {
    return 0;
  }
  const std::uint64_t moved = newest.done > oldest.done ? newest.done - oldest.done : 0;
  // 128 bits keep the product with 1000 from overflowing.
  const unsigned __int128 speed = static_cast<unsigned __int128>(moved) * 1000 / elapsed_ms;
  return speed > std::numeric_limits<std::uint64_t>::max()
             ? std::numeric_limits<std::uint64_t>::max()
             : static_cast<std::uint64_t>(speed);
}

TransferSummary summarize_transfers(const std::vector<Transfer>& transfers,
                                    base::Clock::time_point now) {
  TransferSummary summary;
  for (const Transfer& transfer : transfers) {
    std::lock_guard lock(transfer.state->mu);
    const TransferState& state = transfer.state->state;
    // Retrying counts as running but adds no speed; Skipped counts as finished.
    std::visit(base::Overloaded{
                   [&](const TransferStatus::Waiting&) { ++summary.waiting; },
                   [&](const TransferStatus::Running&) {
                     ++summary.running;
                     summary.speed += recent_speed(state, now);
                   },
                   [&](const TransferStatus::Retrying&) { ++summary.running; },
                   [&](const TransferStatus::AlreadyExists&) { ++summary.to_decide; },
                   [&](const TransferStatus::Skipped&) { ++summary.finished; },
                   [&](const TransferStatus::Finished&) { ++summary.finished; },
                   [&](const TransferStatus::Failed&) { ++summary.stopped; },
                   [&](const TransferStatus::Cancelled&) { ++summary.stopped; },
               },
               state.status.value);
  }
  return summary;
}

} // namespace quorvel::desktop
