#pragma once
// The fixed limits and periods of a node's connection halves: how often connections are
// sampled and reported, and how fast reports leave for the control plane.

#include <chrono>
#include <cstddef>

namespace quorvel::mesh {

struct HalvesSettings {
  // Halves handed to control links within one `send_window`.
  std::size_t max_sends_per_window = 30;
  // Pending halves kept; beyond it one is evicted.
  std::size_t max_pending = 256;
  // A connection's first report comes this long after its watch started.
  std::chrono::milliseconds first_report_after{5'000};
  // Period of the routine sample of each connection.
  std::chrono::milliseconds sample_every{5'000};
  // Period of the probe of where internet traffic leaves.
  std::chrono::milliseconds route_check_every{30'000};
  // An unchanged connection is reported again this long after its last report, less up to
  // `refresh_jitter` (uniform, whole milliseconds) so that connections opened together do
  // not refresh together.
  std::chrono::milliseconds refresh_after{600'000};
  std::chrono::milliseconds refresh_jitter{60'000};
  // Routine reports about one other end leave at most once within this time.
  std::chrono::milliseconds same_end_hold{60'000};
  // The sliding window of `max_sends_per_window`.
  std::chrono::milliseconds send_window{60'000};
  // A connection that closes sooner than this after its watch started is short-lived.
  std::chrono::milliseconds short_lived{5'000};
};

} // namespace quorvel::mesh
