/*
 * Checks the deadline heap against simple models of what it should hold. The first test changes it
 * at random and after each step compares its size and its front with a scan over the timers; the
 * second empties a small heap and compares the order. The heap works on the tests' own timers and
 * writes a slot into each, so the vectors of timers keep their size while a heap uses them.
 */
#include "endpoint/deadline_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace quorvel::transport::detail {
namespace {
using namespace std::chrono_literals;

struct Timer {
  std::size_t deadline_slot = DEADLINE_NO_SLOT;
  // The model of the first test. The second leaves it empty, so the heap orders by the time given
  // to set, not by this.
  std::optional<base::Clock::time_point> at;
};

base::Clock::time_point at(std::chrono::milliseconds offset) {
  return base::Clock::time_point(offset);
}

TEST(DeadlineHeap, RandomSetsMovesAndRemovesAlwaysLeaveTheEarliestInFront) {
  // A model (each timer's own deadline) against the heap, through thousands of changes.
  std::mt19937 random(5);
  std::vector<Timer> timers(50);
  DeadlineHeap<Timer> heap;
  for (int step = 0; step < 20'000; ++step) {
    Timer& timer = timers[random() % timers.size()];
    if (random() % 4 == 0) {
      // The timer may have no deadline at this point, so remove has to accept one that is not in
      // the heap.
      heap.remove(timer);
      timer.at.reset();
    } else {
      // Few distinct instants, so equal deadlines are common.
      timer.at = at(std::chrono::milliseconds(random() % 40));
      heap.set(timer, *timer.at);
    }
    if (random() % 10 == 0 && !heap.empty()) {
      Timer& due = heap.front();
      heap.remove(due);
      due.at.reset();
    }
    std::size_t with_deadline = 0;
    std::optional<base::Clock::time_point> earliest;
    for (const Timer& t : timers) {
      if (t.at) {
        ++with_deadline;
        earliest = earliest ? std::min(*earliest, *t.at) : *t.at;
      }
      EXPECT_EQ(t.at.has_value(), t.deadline_slot != DEADLINE_NO_SLOT);
    }
    ASSERT_EQ(heap.size(), with_deadline);
    if (earliest) {
      ASSERT_EQ(heap.earliest(), *earliest);
      ASSERT_EQ(heap.front().at, *earliest);
    }
  }
  heap.clear();
  EXPECT_TRUE(heap.empty());
  EXPECT_TRUE(std::all_of(timers.begin(), timers.end(),
                          [](const Timer& t) { return t.deadline_slot == DEADLINE_NO_SLOT; }));
}

TEST(DeadlineHeap, PoppingInOrderGivesTheDeadlinesSorted) {
  std::vector<Timer> timers(8);
  const int offsets[] = {30, 10, 70, 10, 50, 0, 20, 60};
  DeadlineHeap<Timer> heap;
  for (std::size_t i = 0; i < timers.size(); ++i) {
    heap.set(timers[i], at(std::chrono::milliseconds(offsets[i])));
  }
  // Moves both ways.
  heap.set(timers[2], at(5ms));
  heap.set(timers[5], at(80ms));
  std::vector<base::Clock::time_point> order;
  while (!heap.empty()) {
    order.push_back(heap.earliest());
    heap.remove(heap.front());
  }
  // Timer 2 went from 70 ms to 5 and timer 5 from 0 to 80; the two at 10 ms both come out.
  std::vector<base::Clock::time_point> want = {at(5ms),  at(10ms), at(10ms), at(20ms),
                                               at(30ms), at(50ms), at(60ms), at(80ms)};
  EXPECT_EQ(order, want);
}

} // namespace
} // namespace quorvel::transport::detail
