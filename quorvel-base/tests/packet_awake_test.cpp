#include "quorvel/base/packet_awake.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace quorvel::base {
namespace {

namespace asio = boost::asio;

// After a packet the loop polls instead of sleeping: what is posted meanwhile from elsewhere
// runs, in order, and a stop from another thread still ends the run within the window.
TEST(PacketAwake, ALoopAwakeAfterAPacketRunsWhatComesAndEndsWhenStopped) {
  asio::io_context io(1);
  auto work = asio::make_work_guard(io);
  std::vector<int> ran;
  std::atomic<bool> polling = false;
  asio::post(io, [&] {
    note_packet_work();
    polling = true;
  });
  std::thread loop([&io] { run_awake_after_packets(io); });
  while (!polling) {
    std::this_thread::yield();
  }
  std::atomic<int> done = 0;
  for (int i = 0; i < 3; ++i) {
    asio::post(io, [&ran, &done, i] {
      ran.push_back(i);
      ++done;
    });
  }
  while (done < 3) {
    std::this_thread::yield();
  }
  io.stop();
  loop.join();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
}

// Out of work the run ends as `io.run()` does, also while it polls after a packet; a loop that
// carried no packet sleeps between handlers and ends the same way.
TEST(PacketAwake, ALoopEndsWhenItRunsOutOfWorkWithOrWithoutPackets) {
  for (const bool packets : {false, true}) {
    asio::io_context io(1);
    int ran = 0;
    asio::post(io, [&] {
      if (packets) {
        note_packet_work();
      }
      ++ran;
      asio::post(io, [&ran] { ++ran; });
    });
    run_awake_after_packets(io);
    EXPECT_EQ(ran, 2) << (packets ? "after a packet" : "without packets");
    EXPECT_TRUE(io.stopped());
  }
}

} // namespace
} // namespace quorvel::base
