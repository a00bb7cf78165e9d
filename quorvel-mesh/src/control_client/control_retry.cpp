/*
 * Computes how long to wait between attempts to reach the control plane: a jittered delay for
 * retries, a stepped backoff without jitter, and the random draw that feeds the first.
 */
#include "quorvel/mesh/control_client/control_retry.h"

#include "quorvel/crypto/random.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

namespace quorvel::mesh {

// Doubles from 0.25 s and stays at 5 s from index 5 on; jitter, clamped to 0..1, scales that to
// between half and all of it. Index 3 with jitter 0.5 gives 2 s * 0.75 = 1.5 s.
base::Clock::duration control_retry_delay(std::uint32_t index, double jitter) {
  const double base_seconds =
      index >= 5 ? 5.0
                 : 0.25 * std::ldexp(1.0, static_cast<int>(std::min<std::uint32_t>(index, 8)));
  const double factor = 0.5 + 0.5 * std::clamp(jitter, 0.0, 1.0);
  const double nanoseconds = std::round(base_seconds * factor * 1e9);
  return std::chrono::duration_cast<base::Clock::duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds)));
}

base::Clock::duration control_watch_backoff(std::uint32_t failures) {
  if (failures >= 9) {
    return std::chrono::seconds(60);
  }
  // 0 failures give 0.5 s and 4 give 8 s; 5 to 8 stay at 8 s, before the jump to 60 s at 9.
  return std::chrono::milliseconds(500) * (1 << std::min<std::uint32_t>(failures, 4));
}

double control_retry_jitter() {
  std::array<std::uint8_t, 2> bytes{};
  crypto::random_bytes(bytes);
  // Two bytes make 0 to 65535, so the result is at least 0 and stays below 1.
  const unsigned drawn = (static_cast<unsigned>(bytes[0]) << 8) | bytes[1];
  return static_cast<double>(drawn) / 65536.0;
}

} // namespace quorvel::mesh
