#pragma once
// A first-in, first-out queue kept in one ring of slots, for the many small queues that each
// connection and stream holds. std::deque allocates a map and a 512-byte node even while it is
// empty: a connection's dozen queues cost some 6 KiB when nearly all of them stay empty. A ring
// that never held an element holds no memory; it grows by doubling, keeps its room while it is
// used, and gives a large room back once it is empty again.
//
// Elements are moved by construction only, never by assignment, also when one leaves the
// middle (type-erased handlers of Boost 1.81 wrap themselves once more on each move
// assignment). Element types must move without throwing.

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace quorvel::base {

template <class T> class RingQueue {
  static_assert(std::is_nothrow_move_constructible_v<T>);

public:
  // The room of the first allocation.
  static constexpr std::size_t FIRST_ROOM = 2;
  // A ring that becomes empty with more room than this gives it back.
  static constexpr std::size_t KEPT_ROOM = 32;

  RingQueue() noexcept = default;
  RingQueue(RingQueue&& other) noexcept
      : slots_(std::exchange(other.slots_, nullptr)), room_(std::exchange(other.room_, 0)),
        head_(std::exchange(other.head_, 0)), size_(std::exchange(other.size_, 0)) {}
  RingQueue& operator=(RingQueue&& other) noexcept {
    if (this != &other) {
      free_all();
      slots_ = std::exchange(other.slots_, nullptr);
      room_ = std::exchange(other.room_, 0);
      head_ = std::exchange(other.head_, 0);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;
  ~RingQueue() { free_all(); }

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  // How many elements fit before the next allocation.
  std::size_t room() const noexcept { return room_; }

  // Element `i` from the front; `i` must be below size().
  T& operator[](std::size_t i) noexcept { return *slot(i); }
  const T& operator[](std::size_t i) const noexcept { return *slot(i); }
  T& front() noexcept { return *slot(0); }
  const T& front() const noexcept { return *slot(0); }
  T& back() noexcept { return *slot(size_ - 1); }
  const T& back() const noexcept { return *slot(size_ - 1); }

  // `args` may name an element of this queue: the new element is made before any moves.
  template <class... Args> T& emplace_back(Args&&... args) {
    if (size_ < room_) {
      T* at = slot(size_);
      std::construct_at(at, std::forward<Args>(args)...);
      ++size_;
      return *at;
    }
    const std::size_t room = room_ == 0 ? FIRST_ROOM : room_ * 2;
    std::allocator<T> allocator;
    T* slots = allocator.allocate(room);
    try {
      std::construct_at(slots + size_, std::forward<Args>(args)...);
    } catch (...) {
      allocator.deallocate(slots, room);
      throw;
    }
    for (std::size_t i = 0; i < size_; ++i) {
      T* from = slot(i);
      std::construct_at(slots + i, std::move(*from));
      std::destroy_at(from);
    }
    if (slots_ != nullptr) {
      allocator.deallocate(slots_, room_);
    }
    slots_ = slots;
    room_ = room;
    head_ = 0;
    return slots_[size_++];
  }
  void push_back(T&& value) { emplace_back(std::move(value)); }
  void push_back(const T& value) { emplace_back(value); }

  // The queue must not be empty.
  void pop_front() noexcept {
    std::destroy_at(slot(0));
    head_ = (head_ + 1) & (room_ - 1);
    --size_;
    shrink_if_empty();
  }

  // Removes element `i`; those behind it move one place forward.
  void erase(std::size_t i) noexcept {
    for (; i + 1 < size_; ++i) {
      T* at = slot(i);
      std::destroy_at(at);
      std::construct_at(at, std::move(*slot(i + 1)));
    }
    std::destroy_at(slot(size_ - 1));
    --size_;
    shrink_if_empty();
  }

  // Removes every element that `pred` (which must not throw) holds for; the others keep their
  // order. Returns how many went.
  template <class Pred> std::size_t erase_if(Pred pred) noexcept {
    std::size_t kept = 0;
    // The slots from `kept` up to `i` hold no element.
    for (std::size_t i = 0; i < size_; ++i) {
      T* at = slot(i);
      if (pred(std::as_const(*at))) {
        std::destroy_at(at);
        continue;
      }
      if (kept != i) {
        std::construct_at(slot(kept), std::move(*at));
        std::destroy_at(at);
      }
      ++kept;
    }
    const std::size_t removed = size_ - kept;
    size_ = kept;
    shrink_if_empty();
    return removed;
  }

  void clear() noexcept {
    for (std::size_t i = 0; i < size_; ++i) {
      std::destroy_at(slot(i));
    }
    size_ = 0;
    head_ = 0;
    shrink_if_empty();
  }

private:
  // Only while room_ is not 0: room_ is a power of two.
  T* slot(std::size_t i) const noexcept { return slots_ + ((head_ + i) & (room_ - 1)); }

  void shrink_if_empty() noexcept {
    if (size_ == 0) {
      head_ = 0;
      if (room_ > KEPT_ROOM) {
        free_all();
      }
    }
  }

  void free_all() noexcept {
    for (std::size_t i = 0; i < size_; ++i) {
      std::destroy_at(slot(i));
    }
    if (slots_ != nullptr) {
      std::allocator<T>().deallocate(slots_, room_);
    }
    slots_ = nullptr;
    room_ = 0;
    head_ = 0;
    size_ = 0;
  }

  T* slots_ = nullptr;
  std::size_t room_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

} // namespace quorvel::base
