#pragma once
// The timers of many items and the earliest of them, in one vector kept as a binary heap.
//
// Each item remembers its place in the heap (`deadline_slot`), so setting, moving and
// removing its timer are a few swaps, and nothing is allocated once the vector has grown to
// the number of items with a timer.

#include "quorvel/base/clock.h"

#include <cassert>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

namespace quorvel::transport::detail {

// `Item` has a member `std::size_t deadline_slot` that starts as `DEADLINE_NO_SLOT`.
inline constexpr std::size_t DEADLINE_NO_SLOT = std::numeric_limits<std::size_t>::max();

template <class Item> class DeadlineHeap {
public:
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  // The earliest deadline and its item; the heap must not be empty.
  base::Clock::time_point earliest() const { return entries_.front().at; }
  Item& front() const { return *entries_.front().item; }

  // Sets or moves the timer of `item`.
  void set(Item& item, base::Clock::time_point at) {
    if (item.deadline_slot == DEADLINE_NO_SLOT) {
      item.deadline_slot = entries_.size();
      entries_.push_back({at, &item});
      up(item.deadline_slot);
      return;
    }
    std::size_t slot = item.deadline_slot;
    base::Clock::time_point before = entries_[slot].at;
    entries_[slot].at = at;
    if (at < before) {
      up(slot);
    } else {
      down(slot);
    }
  }

  // Takes the timer of `item` out, if it has one.
  void remove(Item& item) {
    std::size_t slot = item.deadline_slot;
    if (slot == DEADLINE_NO_SLOT) {
      return;
    }
    assert(entries_[slot].item == &item && "an item whose slot is not its own");
    std::size_t last = entries_.size() - 1;
    if (slot != last) {
      place(slot, entries_[last]);
    }
    entries_.pop_back();
    item.deadline_slot = DEADLINE_NO_SLOT;
    if (slot < entries_.size()) {
      // The moved entry belongs above its new place, or else perhaps below it.
      Item* moved = entries_[slot].item;
      up(slot);
      if (moved->deadline_slot == slot) {
        down(slot);
      }
    }
  }

  void clear() {
    for (const Entry& entry : entries_) {
      entry.item->deadline_slot = DEADLINE_NO_SLOT;
    }
    entries_.clear();
  }

private:
  struct Entry {
    base::Clock::time_point at;
    Item* item;
  };

  void place(std::size_t slot, Entry entry) {
    entries_[slot] = entry;
    entry.item->deadline_slot = slot;
  }

  void up(std::size_t slot) {
    Entry moving = entries_[slot];
    while (slot > 0) {
      std::size_t parent = (slot - 1) / 2;
      if (!(moving.at < entries_[parent].at)) {
        break;
      }
      place(slot, entries_[parent]);
      slot = parent;
    }
    place(slot, moving);
  }

  void down(std::size_t slot) {
    if (slot >= entries_.size()) {
      return;
    }
    Entry moving = entries_[slot];
    for (;;) {
      std::size_t child = 2 * slot + 1;
      if (child >= entries_.size()) {
        break;
      }
      if (child + 1 < entries_.size() && entries_[child + 1].at < entries_[child].at) {
        ++child;
      }
      if (!(entries_[child].at < moving.at)) {
        break;
      }
      place(slot, entries_[child]);
      slot = child;
    }
    place(slot, moving);
  }

  std::vector<Entry> entries_;
};

} // namespace quorvel::transport::detail
