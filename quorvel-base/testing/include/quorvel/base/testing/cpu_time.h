#pragma once
// The CPU time a benchmark's own thread used: its work alone, whatever else the machine runs.

#include <ctime>

namespace quorvel::base::testing {

// The CPU time this thread has used, in milliseconds.
inline double thread_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

} // namespace quorvel::base::testing
