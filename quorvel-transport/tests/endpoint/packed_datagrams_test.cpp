#include "endpoint/packed_datagrams.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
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

// A model (the datagrams pushed, in order) against the queue, through random pushes and takes
// of random sizes, datagrams larger than a block among them. Every run taken is checked only
// after the queue went on filling and releasing blocks: a run must keep its bytes however the
// queue changes after it.
TEST(PackedDatagrams, RunsKeepTheirDatagramsInOrderWhateverTheQueueDoesAfterwards) {
  std::mt19937 random(7);
  PackedDatagrams queue;
  std::vector<base::Bytes> pushed;
  std::size_t next_taken = 0;
  std::vector<std::pair<DatagramRun, std::size_t>> runs; // with the number of its first
  for (int step = 0; step < 3000; ++step) {
    if (random() % 3 != 0) {
      const std::size_t size =
          random() % 50 == 0 ? PackedDatagrams::BLOCK_BYTES + random() % 900 : random() % 1500;
      pushed.push_back(numbered(size, pushed.size()));
      queue.push(pushed.back());
    } else {
      DatagramRun run = queue.take(1 + random() % 80);
      const std::size_t first = next_taken;
      next_taken += run.size();
      runs.emplace_back(std::move(run), first);
    }
    ASSERT_EQ(queue.size(), pushed.size() - next_taken);
  }
  runs.emplace_back(queue.take(pushed.size()), next_taken);
  std::size_t checked = 0;
  for (const auto& [run, first] : runs) {
    const std::vector<base::Bytes> cut = run.cut();
    ASSERT_EQ(cut.size(), run.size());
    for (std::size_t i = 0; i < cut.size(); ++i) {
      ASSERT_EQ(cut[i], pushed[first + i]) << "datagram " << first + i;
    }
    checked += cut.size();
  }
  EXPECT_EQ(checked, pushed.size());
  EXPECT_TRUE(queue.empty());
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
