#include "quorvel/net/network/packets/adapter_writer.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel::net {
namespace {
using namespace std::chrono_literals;

base::Bytes numbered(std::size_t n, std::size_t size = 100) {
  base::Bytes bytes(size, static_cast<std::uint8_t>(n));
  bytes[0] = static_cast<std::uint8_t>(n >> 8);
  return bytes;
}

// An adapter that keeps what it is given, with the thread that gave it; it can be told to have
// no room, to take only some of a run, or to refuse packets that start with a given byte.
class FakeAdapter {
public:
  AdapterWriter::TryWrite try_write() {
    return [this](std::span<const base::ByteView> packets) -> base::Result<std::size_t> {
      const std::scoped_lock lock(mu_);
      if (packets.front()[0] == refused_) {
        return base::Error("the adapter refused the packet");
      }
      if (!room_) {
        return std::size_t{0};
      }
      std::size_t taken = 0;
      while (taken < packets.size() && taken < most_a_call_ && packets[taken][0] != refused_) {
        written_.emplace_back(packets[taken].begin(), packets[taken].end());
        threads_.push_back(std::this_thread::get_id());
        ++taken;
      }
      return taken;
    };
  }
  void set_room(bool room) {
    const std::scoped_lock lock(mu_);
    room_ = room;
  }
  void take_at_most(std::size_t most) {
    const std::scoped_lock lock(mu_);
    most_a_call_ = most;
  }
  void refuse_packets_starting_with(std::uint8_t first) {
    const std::scoped_lock lock(mu_);
    refused_ = first;
  }
  std::vector<base::Bytes> written() const {
    const std::scoped_lock lock(mu_);
    return written_;
  }
  std::vector<std::thread::id> threads() const {
    const std::scoped_lock lock(mu_);
    return threads_;
  }
  bool wait_for(std::size_t count) const {
    for (int i = 0; i < 2000; ++i) {
      if (written().size() >= count) {
        return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

private:
  mutable std::mutex mu_;
  bool room_ = true;
  std::size_t most_a_call_ = SIZE_MAX;
  int refused_ = -1;
  std::vector<base::Bytes> written_;
  std::vector<std::thread::id> threads_;
};

std::vector<base::ByteView> views_of(const std::vector<base::Bytes>& packets) {
  return {packets.begin(), packets.end()};
}

// Runs, lone packets, an adapter that takes only part of each run and one that now and then has
// no room, and pauses long enough for the writer to fall asleep: every packet arrives once, in the
// order offered, the runs on the writer's thread.
TEST(AdapterWriter, EveryPacketArrivesOnceInTheOrderOfferedWhicheverThreadWritesIt) {
  FakeAdapter adapter;
  adapter.take_at_most(5);
  AdapterWriter writer(adapter.try_write(), "test writer");
  std::vector<base::Bytes> offered;
  std::size_t next = 0;
  for (int round = 0; round < 60; ++round) {
    const std::size_t run = round % 4 == 0 ? 1 : 1 + round % 23;
    std::vector<base::Bytes> packets;
    for (std::size_t i = 0; i < run; ++i) {
      packets.push_back(numbered(next++));
    }
    const std::vector<base::ByteView> views = views_of(packets);
    std::span<const base::ByteView> left(views);
    while (!left.empty()) {
      const base::Result<std::size_t> taken = writer.offer(left);
      ASSERT_TRUE(taken) << taken.error().chain_text();
      left = left.subspan(*taken);
      if (*taken == 0) {
        std::this_thread::sleep_for(100us);
      }
    }
    offered.insert(offered.end(), packets.begin(), packets.end());
    if (round % 10 == 3) {
      adapter.set_room(false);
      std::this_thread::sleep_for(1ms);
      adapter.set_room(true);
    }
    if (round % 15 == 7) {
      std::this_thread::sleep_for(5ms); // past the writer's awake window
    }
  }
  ASSERT_TRUE(adapter.wait_for(offered.size()));
  EXPECT_EQ(adapter.written(), offered);
  EXPECT_GT(writer.written_by_thread(), 0u);
}

// A lone packet to a writer with nothing to do is written before `offer` returns, on the caller's
// thread, with the adapter's own answer: refused, or no room.
TEST(AdapterWriter, ALonePacketIsWrittenAtOnceOnTheCallersThreadWithTheAdaptersAnswer) {
  FakeAdapter adapter;
  AdapterWriter writer(adapter.try_write(), "test writer");
  const base::Bytes packet = numbered(1);
  const std::array<base::ByteView, 1> one{packet};

  const base::Result<std::size_t> taken = writer.offer(one);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 1u);
  ASSERT_EQ(adapter.written().size(), 1u);
  EXPECT_EQ(adapter.threads().front(), std::this_thread::get_id());

  adapter.set_room(false);
  const base::Result<std::size_t> no_room = writer.offer(one);
  ASSERT_TRUE(no_room);
  EXPECT_EQ(*no_room, 0u);

  adapter.refuse_packets_starting_with(packet[0]);
  EXPECT_FALSE(writer.offer(one));
  EXPECT_EQ(writer.written_by_thread(), 0u);
}

// The writer's thread drops a packet the adapter refuses and writes the rest of its run.
TEST(AdapterWriter, APacketRefusedOnTheWritersThreadIsDroppedAndTheRestWritten) {
  FakeAdapter adapter;
  adapter.refuse_packets_starting_with(0x02);
  AdapterWriter writer(adapter.try_write(), "test writer");
  std::vector<base::Bytes> packets;
  for (std::size_t n = 0x0100; n < 0x0100 + 3; ++n) {
    packets.push_back(numbered(n));
  }
  packets.push_back(numbered(0x0200)); // refused
  packets.push_back(numbered(0x0300));
  const std::vector<base::ByteView> views = views_of(packets);
  ASSERT_EQ(writer.offer(views).value(), packets.size());
  ASSERT_TRUE(adapter.wait_for(4));
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(adapter.written(),
            (std::vector<base::Bytes>{packets[0], packets[1], packets[2], packets[4]}));
}

// While the adapter has no room, the queue takes packets up to its bound, beside the run the
// writer holds, and no more; they all go once there is room. A writer stopped with its adapter
// still full does not wait for it.
TEST(AdapterWriter, TheQueueTakesUpToItsBoundWhileTheAdapterIsFullAndStopsWithoutWaiting) {
  FakeAdapter adapter;
  adapter.set_room(false);
  constexpr std::size_t SIZE = 1000;
  std::vector<base::Bytes> packets;
  constexpr std::size_t QUEUE_HOLDS = AdapterWriter::QUEUE_BYTES / SIZE;
  for (std::size_t n = 0; n < 3 * QUEUE_HOLDS; ++n) {
    packets.push_back(numbered(n, SIZE));
  }
  const std::vector<base::ByteView> views = views_of(packets);
  {
    AdapterWriter writer(adapter.try_write(), "test writer");
    std::size_t taken = 0;
    for (int i = 0; i < 20 && taken < views.size(); ++i) {
      taken += writer.offer(std::span(views).subspan(taken)).value();
      std::this_thread::sleep_for(1ms);
    }
    // The writer's thread holds the run it took while it waits for room; the queue, the rest.
    EXPECT_GE(taken, QUEUE_HOLDS);
    EXPECT_LE(taken, 2 * QUEUE_HOLDS);
    adapter.set_room(true);
    while (taken < views.size()) {
      const std::size_t more = writer.offer(std::span(views).subspan(taken)).value();
      taken += more;
      if (more == 0) {
        std::this_thread::sleep_for(100us);
      }
    }
    ASSERT_TRUE(adapter.wait_for(packets.size()));
    EXPECT_EQ(adapter.written(), packets);

    adapter.set_room(false);
    EXPECT_EQ(writer.offer(std::span(views).first(10)).value(), 10u);
  }
  EXPECT_EQ(adapter.written().size(), packets.size());
}

} // namespace
} // namespace quorvel::net
