#pragma once
// The pacing of a device's attempts to reach its control plane again: a short wait that
// doubles, capped, and is scaled by a random factor so that a network's devices do not all
// come back at once.

#include "quorvel/base/clock.h"

#include <cstdint>

namespace quorvel::mesh {

// The wait before attempt `index` (0 after the first failure): 250 ms doubling per index up to
// index 4, 5 s from index 5, each times 0.5 + 0.5 × `jitter` (clamped to [0, 1]).
base::Clock::duration control_retry_delay(std::uint32_t index, double jitter);

// The wait of a long-lived watch of the control plane after `failures` failures in a row:
// 500 ms doubled up to 8 s for counts 0 to 8, 60 s from 9 on.
base::Clock::duration control_watch_backoff(std::uint32_t failures);

// Two random bytes read as a fraction of 65536, in [0, 1).
double control_retry_jitter();

} // namespace quorvel::mesh
