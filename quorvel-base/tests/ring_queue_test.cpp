/*
 * Exercises RingQueue from the outside: the order of its elements, the room it holds and the
 * lifetime of what it stores. Tracked elements raise a shared counter when built and lower it when
 * destroyed, so an element leaked or destroyed twice shows as a count that differs from the
 * queue's size. values_of reads the queue by index from front to back, which lets a test compare
 * the whole order at once. Strings, unique_ptr and a type with a throwing constructor cover
 * growth, moves and failure.
 */
#include "quorvel/base/ring_queue.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::base {
namespace {

// Counts the live elements, and can only be moved by construction, as the queue promises.
class Tracked {
public:
  explicit Tracked(int value, int* live) : value_(value), live_(live) { ++*live_; }
  // A move leaves two live objects, so the count rises here and falls when the source is
  // destroyed. The -1 left behind makes a read of a moved-from element show up as a wrong value.
  Tracked(Tracked&& other) noexcept : value_(other.value_), live_(other.live_) {
    other.value_ = -1;
    ++*live_;
  }
  Tracked& operator=(Tracked&&) = delete;
  ~Tracked() { --*live_; }
  int value() const { return value_; }

private:
  int value_;
  int* live_;
};

std::vector<int> values_of(const RingQueue<Tracked>& queue) {
  std::vector<int> values;
  for (std::size_t i = 0; i < queue.size(); ++i) {
    values.push_back(queue[i].value());
  }
  return values;
}

TEST(RingQueue, HoldsNoMemoryUntilItsFirstElementAndGivesALargeRoomBackWhenEmpty) {
  RingQueue<std::string> queue;
  EXPECT_EQ(queue.room(), 0u);
  queue.push_back("one");
  EXPECT_EQ(queue.room(), RingQueue<std::string>::FIRST_ROOM);
  queue.pop_front();
  // A small room stays for the next element.
  EXPECT_EQ(queue.room(), RingQueue<std::string>::FIRST_ROOM);
  for (int i = 0; i < 100; ++i) {
    queue.push_back(std::to_string(i));
  }
  EXPECT_GT(queue.room(), RingQueue<std::string>::KEPT_ROOM);
  // One element stays so that front() can still be read; the pop that empties the queue must then
  // bring the room to 0.
  while (queue.size() > 1) {
    queue.pop_front();
  }
  EXPECT_EQ(queue.front(), "99");
  queue.pop_front();
  EXPECT_EQ(queue.room(), 0u);
}

TEST(RingQueue, KeepsItsOrderWhileTheFrontWrapsAroundAndTheRingGrows) {
  int live = 0;
  {
    RingQueue<Tracked> queue;
    // The vector is a plain model of the queue. After 40 rounds 120 values were added and 80
    // taken, so 80 to 119 remain.
    std::vector<int> expected;
    int next = 0;
    // Each round adds three and takes two: the front goes round the ring between growths.
    for (int round = 0; round < 40; ++round) {
      for (int i = 0; i < 3; ++i) {
        queue.emplace_back(next, &live);
        expected.push_back(next++);
      }
      for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(queue.front().value(), expected.front());
        queue.pop_front();
        expected.erase(expected.begin());
      }
      ASSERT_EQ(values_of(queue), expected);
      ASSERT_EQ(live, static_cast<int>(queue.size()));
    }
    EXPECT_EQ(queue.back().value(), next - 1);
  }
  // The queue left its scope with elements still in it, so a zero count shows that its destructor
  // ended them all.
  EXPECT_EQ(live, 0);
}

TEST(RingQueue, TakesItsOwnFrontAtTheBackWhenFull) {
  // The round-robin of a send queue: the front goes to the back, also when that grows the ring.
  RingQueue<std::unique_ptr<int>> queue;
  for (int i = 0; i < 4; ++i) {
    queue.push_back(std::make_unique<int>(i));
  }
  // The ring must be full here: the next push has to grow it while its argument still refers to an
  // element in the old room.
  ASSERT_EQ(queue.size(), queue.room());
  queue.push_back(std::move(queue.front()));
  queue.pop_front();
  std::vector<int> order;
  for (std::size_t i = 0; i < queue.size(); ++i) {
    ASSERT_NE(queue[i], nullptr);
    order.push_back(*queue[i]);
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 0}));
}

TEST(RingQueue, ErasesFromAnywhereKeepingTheOthersInOrder) {
  struct Case {
    const char* name;
    std::vector<int> drop;
    std::vector<int> left;
  };
  const std::vector<Case> cases = {
      {"none", {}, {0, 1, 2, 3, 4, 5}},      {"the front", {0}, {1, 2, 3, 4, 5}},
      {"the back", {5}, {0, 1, 2, 3, 4}},    {"the middle", {2, 3}, {0, 1, 4, 5}},
      {"every other", {0, 2, 4}, {1, 3, 5}}, {"all", {0, 1, 2, 3, 4, 5}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int live = 0;
    {
      RingQueue<Tracked> queue;
      // Two taken from the front first, so that the elements lie across the ring's end.
      for (int i = -2; i < 6; ++i) {
        queue.emplace_back(i, &live);
      }
      queue.pop_front();
      queue.pop_front();
      auto dropped = [&](const Tracked& t) {
        return std::find(c.drop.begin(), c.drop.end(), t.value()) != c.drop.end();
      };
      // The live count catches an element that left the order without being destroyed.
      EXPECT_EQ(queue.erase_if(dropped), c.drop.size());
      EXPECT_EQ(values_of(queue), c.left);
      EXPECT_EQ(live, static_cast<int>(c.left.size()));
    }
    EXPECT_EQ(live, 0);
  }

  int live = 0;
  RingQueue<Tracked> queue;
  for (int i = 0; i < 5; ++i) {
    queue.emplace_back(i, &live);
  }
  // An index counts from the front at the time of the call: erase(1) turns 0 1 2 3 4 into 0 2 3 4,
  // so erase(3) then drops the 4.
  queue.erase(1);
  queue.erase(3);
  EXPECT_EQ(values_of(queue), (std::vector<int>{0, 2, 3}));
  queue.erase(0);
  EXPECT_EQ(values_of(queue), (std::vector<int>{2, 3}));
  queue.clear();
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(live, 0);
}

TEST(RingQueue, AMoveTakesTheElementsAndAFailedGrowthLosesNone) {
  RingQueue<std::string> queue;
  queue.push_back("a");
  queue.push_back("b");
  RingQueue<std::string> moved(std::move(queue));
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.room(), 0u);
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved.back(), "b");
  // Assigns to a queue that was moved from, which must be usable again.
  queue = std::move(moved);
  EXPECT_EQ(queue.front(), "a");

  struct Fussy {
    explicit Fussy(bool fail) {
      if (fail) {
        throw std::runtime_error("refused");
      }
    }
  };
  RingQueue<Fussy> full;
  full.emplace_back(false);
  full.emplace_back(false);
  // With the ring full, the next emplace_back meets growth and a throwing constructor together,
  // and the size must stay 2.
  ASSERT_EQ(full.size(), full.room());
  EXPECT_THROW(full.emplace_back(true), std::runtime_error);
  EXPECT_EQ(full.size(), 2u);
  full.emplace_back(false);
  EXPECT_EQ(full.size(), 3u);
}

} // namespace
} // namespace quorvel::base
