#pragma once
// The caller slots: at most CALLER_SLOTS connections are served at once. A permit is taken
// before each accept and travels with the connection; it gives its slot back when it goes, so
// a further caller waits in the pipe's queue until an earlier one has ended.

#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>

namespace quorvel::net {

inline constexpr std::size_t CALLER_SLOTS = 64;

using SlotChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One taken slot; moving it moves the slot, destroying it gives the slot back.
class CallerPermit {
public:
  explicit CallerPermit(std::shared_ptr<SlotChannel> slots) : slots_(std::move(slots)) {}
  CallerPermit(CallerPermit&&) noexcept = default;
  CallerPermit& operator=(CallerPermit&& other) noexcept;
  ~CallerPermit();

private:
  void give_back();
  std::shared_ptr<SlotChannel> slots_;
};

class CallerSlots {
public:
  explicit CallerSlots(boost::asio::any_io_executor executor, std::size_t count = CALLER_SLOTS);

  // Waits while every slot is taken. Fails with kind Cancelled when the wait is cancelled.
  boost::asio::awaitable<base::Result<CallerPermit>> take();

private:
  // Each message in the channel is a taken slot; its capacity is the number of slots.
  std::shared_ptr<SlotChannel> slots_;
};

} // namespace quorvel::net
