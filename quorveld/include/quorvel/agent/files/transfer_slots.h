#pragma once
// The limit on file transfers that run at once. Downloads, uploads and file changes each take a
// slot before they touch a file and hold it until their request ends; a request that finds
// every slot taken is refused at once rather than queued. Facts and listings take none.

#include "quorvel/base/error.h"

#include <atomic>
#include <cstddef>
#include <string_view>

namespace quorvel::agent {

inline constexpr std::size_t MAX_TRANSFERS = 16;
// "{}" is the limit.
inline constexpr std::string_view TRANSFERS_BUSY = "agent is already running {} transfers";

class TransferSlots {
public:
  // A taken slot, given back when it goes.
  class Slot {
  public:
    Slot(Slot&& other) noexcept : slots_(other.slots_) { other.slots_ = nullptr; }
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

  private:
    friend class TransferSlots;
    explicit Slot(TransferSlots* slots) : slots_(slots) {}
    TransferSlots* slots_;
  };

  explicit TransferSlots(std::size_t limit = MAX_TRANSFERS) : limit_(limit) {}
  TransferSlots(const TransferSlots&) = delete;
  TransferSlots& operator=(const TransferSlots&) = delete;

  // A slot, or Busy TRANSFERS_BUSY (a place failure) when all are taken. Safe from any thread;
  // the slots must outlive every slot taken.
  base::Result<Slot> take();
  std::size_t in_use() const { return used_.load(); }
  std::size_t limit() const { return limit_; }

private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

} // namespace quorvel::agent
