#pragma once
// Runs one fuzz input's work on a manual clock until it ends.

#include "quorvel/base/clock.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <future>

namespace quorvel::fuzzing {

// Runs `io` until `done` is ready, then lets the store's owner finish what it did for the input.
// Nothing may throw out of the work: an exception aborts.
inline void run_to_end(boost::asio::io_context& io, base::ManualClock& clock,
                       std::future<void>& done) {
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    // Time passes only while everything waits for it, so a wait on the clock ends at once.
    if (io.run_one_for(std::chrono::milliseconds(1)) == 0 && clock.pending_waits() > 0) {
      clock.advance(std::chrono::seconds(1));
    }
  }
  io.run();
  try {
    done.get();
  } catch (...) {
    std::abort();
  }
}

} // namespace quorvel::fuzzing
