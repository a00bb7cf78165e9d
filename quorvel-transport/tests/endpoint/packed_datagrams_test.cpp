#include "endpoint/packed_datagrams.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace quorvel::transport::detail {
namespace {

base::Bytes numbered(std::size_t size, std::size_t n) {
  base::Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>(n * 31 + i);
  }
  return bytes;
}

// A run and the number of its first datagram.
struct TakenRun {
  DatagramRun run;
  std::size_t first = 0;
};

// How many datagrams of `taken` are what was pushed.
::testing::AssertionResult holds_what_was_pushed(const TakenRun& taken,
                                                 const std::vector<base::Bytes>& pushed) {
  const std::vector<base::Bytes> cut = taken.run.cut();
  for (std::size_t i = 0; i < cut.size(); ++i) {
    if (cut[i] != pushed[taken.first + i]) {
      return ::testing::AssertionFailure() << "datagram " << taken.first + i << " changed";
    }
  }
  return ::testing::AssertionSuccess();
}

// A model (the datagrams pushed, in order) against the queue, through random pushes and takes
// of random sizes, datagrams larger than a block among them. Runs are let go of at random, so
// that their blocks come back to the shelf and are filled again while other runs still hold
// theirs; each run is checked only when it goes, after the queue went on filling blocks: a run
// must keep its bytes however the queue changes after it.
TEST(PackedDatagrams, RunsKeepTheirDatagramsInOrderWhateverTheQueueDoesAfterwards) {
  std::mt19937 random(7);
  PackedDatagrams queue;
  std::vector<base::Bytes> pushed;
  std::size_t next_taken = 0;
  std::size_t checked = 0;
  std::vector<TakenRun> held;
  const auto let_go = [&](std::size_t at) {
    ASSERT_TRUE(holds_what_was_pushed(held[at], pushed));
    checked += held[at].run.size();
    held.erase(held.begin() + static_cast<std::ptrdiff_t>(at));
  };
  for (int step = 0; step < 6000; ++step) {
    const unsigned roll = random() % 6;
    if (roll < 4) {
      const std::size_t size =
          random() % 50 == 0 ? PackedDatagrams::BLOCK_BYTES + random() % 900 : random() % 1500;
      pushed.push_back(numbered(size, pushed.size()));
      queue.push(pushed.back());
    } else if (roll == 4) {
      DatagramRun run = queue.take(1 + random() % 80);
      const std::size_t first = next_taken;
      next_taken += run.size();
      held.push_back(TakenRun{std::move(run), first});
    } else if (!held.empty()) {
      let_go(random() % held.size());
    }
    ASSERT_EQ(queue.size(), pushed.size() - next_taken);
  }
  held.push_back(TakenRun{queue.take(pushed.size()), next_taken});
  while (!held.empty()) {
    let_go(held.size() - 1);
  }
  EXPECT_EQ(checked, pushed.size());
  EXPECT_TRUE(queue.empty());
}

// The blocks come back on the using side's thread while the making side fills others, as for a
// connection's received datagrams and their reader.
TEST(PackedDatagrams, BlocksLetGoOfOnAnotherThreadAreFilledAgainWithoutTouchingHeldRuns) {
  constexpr std::size_t DATAGRAMS = 40000;
  PackedDatagrams queue;
  std::vector<base::Bytes> pushed;
  pushed.reserve(DATAGRAMS);
  for (std::size_t i = 0; i < DATAGRAMS; ++i) {
    pushed.push_back(numbered(200 + i % 1200, i));
  }
  std::mutex mu;
  std::condition_variable ready;
  std::deque<TakenRun> handed; // guarded by mu
  bool done = false;           // guarded by mu
  std::size_t checked = 0;
  bool all_held = true;
  std::thread reader([&] {
    for (;;) {
      std::unique_lock lock(mu);
      ready.wait(lock, [&] { return !handed.empty() || done; });
      if (handed.empty()) {
        return;
      }
      TakenRun taken = std::move(handed.front());
      handed.pop_front();
      lock.unlock();
      all_held = all_held && holds_what_was_pushed(taken, pushed);
      checked += taken.run.size();
    }
  });
  std::size_t next_taken = 0;
  for (std::size_t i = 0; i < DATAGRAMS; ++i) {
    queue.push(pushed[i]);
    if (i % 37 == 36 || i + 1 == DATAGRAMS) {
      TakenRun taken{queue.take(DATAGRAMS), next_taken};
      next_taken += taken.run.size();
      const std::scoped_lock lock(mu);
      handed.push_back(std::move(taken));
      ready.notify_one();
    }
  }
  {
    const std::scoped_lock lock(mu);
    done = true;
    ready.notify_one();
  }
  reader.join();
  EXPECT_TRUE(all_held);
  EXPECT_EQ(checked, DATAGRAMS);
}

TEST(BlockShelf, KeepsAtMostItsBlocksAndGivesThemBackLastFirst) {
  BlockShelf shelf;
  EXPECT_EQ(shelf.take(), nullptr);
  std::vector<std::uint8_t*> put;
  for (std::size_t i = 0; i < BlockShelf::KEPT_BLOCKS + 2; ++i) {
    auto block = std::make_unique<std::uint8_t[]>(PackedDatagrams::BLOCK_BYTES);
    put.push_back(block.get());
    shelf.put(std::move(block));
  }
  EXPECT_EQ(shelf.kept(), BlockShelf::KEPT_BLOCKS);
  EXPECT_EQ(shelf.take().get(), put[BlockShelf::KEPT_BLOCKS - 1]);
  EXPECT_EQ(shelf.kept(), BlockShelf::KEPT_BLOCKS - 1);
}

// What is left of a run that did not fit goes unsent; the runs that fit are sent whole, in the
// order they came.
TEST(PackedDatagrams, DatagramsToSendKeepWhatFitsInOrder) {
  PackedDatagrams offered;
  std::vector<base::Bytes> all;
  for (std::size_t i = 0; i < 7; ++i) {
    all.push_back(numbered(100 + i, i));
    offered.push(all.back());
  }
  DatagramsToSend to_send;
  EXPECT_EQ(to_send.add(offered.take(3), 10), 3u);
  EXPECT_EQ(to_send.add(offered.take(4), 2), 2u);
  EXPECT_EQ(to_send.add(offered.take(4), 2), 0u);
  std::vector<base::Bytes> sent;
  while (!to_send.empty()) {
    sent.emplace_back(to_send.front().begin(), to_send.front().end());
    to_send.pop_front();
  }
  EXPECT_EQ(sent, (std::vector<base::Bytes>{all[0], all[1], all[2], all[3], all[4]}));
}

} // namespace
} // namespace quorvel::transport::detail
