#pragma once
// The transfer list in six numbers, for the transfers panel, the Files badge of the page rail
// and the quit question, and the speed of one transfer, read from its progress samples.

#include "quorvel/desktop/files/transfers/transfer_list.h"

#include "quorvel/base/clock.h"

#include <cstdint>
#include <vector>

namespace quorvel::desktop {

// Below this span of samples a speed is not told.
inline constexpr std::chrono::milliseconds SHORTEST_SPEED_SPAN{100};

struct TransferSummary {
  // Running or retrying.
  std::uint64_t running = 0;
  std::uint64_t waiting = 0;
  // Waiting for the answer to "Already exists".
  std::uint64_t to_decide = 0;
  // Finished or skipped.
  std::uint64_t finished = 0;
  // Failed or cancelled.
  std::uint64_t stopped = 0;
  // Bytes per second of the running transfers together.
  std::uint64_t speed = 0;
  friend bool operator==(const TransferSummary&, const TransferSummary&) = default;
};

// Bytes per second from the oldest sample to `now` (so a stalled transfer slows down as time
// passes); 0 without samples or over less than SHORTEST_SPEED_SPAN.
std::uint64_t recent_speed(const TransferState& state, base::Clock::time_point now);

// Each transfer of the list (`TransferList::transfers`) locked alone, once.
TransferSummary summarize_transfers(const std::vector<Transfer>& transfers,
                                    base::Clock::time_point now);

} // namespace quorvel::desktop
