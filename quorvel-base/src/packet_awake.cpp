#include "quorvel/base/packet_awake.h"

#include <thread>

namespace quorvel::base {

namespace {

// Set by a handler that carried a packet, read and cleared by the loop that ran it.
thread_local bool packet_work_noted = false;

bool take_packet_work() {
  const bool noted = packet_work_noted;
  packet_work_noted = false;
  return noted;
}

} // namespace

void note_packet_work() {
  packet_work_noted = true;
}

void run_awake_after_packets(boost::asio::io_context& io) {
  using Clock = std::chrono::steady_clock;
  (void)take_packet_work();
  for (;;) {
    if (io.run_one() == 0) {
      return;
    }
    if (!take_packet_work()) {
      continue;
    }
    Clock::time_point awake_until = Clock::now() + PACKET_AWAKE_WINDOW;
    for (;;) {
      const std::size_t ran = io.poll();
      if (io.stopped()) {
        return;
      }
      const Clock::time_point now = Clock::now();
      if (take_packet_work()) {
        awake_until = now + PACKET_AWAKE_WINDOW;
      } else if (now >= awake_until) {
        break;
      }
      if (ran == 0) {
        // Between polls a thread of the machine that has work on this processor goes first.
        std::this_thread::yield();
      }
    }
  }
}

} // namespace quorvel::base
