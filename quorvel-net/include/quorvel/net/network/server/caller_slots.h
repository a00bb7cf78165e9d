#pragma once
// The caller slots: at most CALLER_SLOTS connections are served at once. A permit is taken
// before each accept and travels with the connection, up to the owner's `Gone`; it gives its
// slot back when it goes, so a further caller waits in the pipe's queue until an earlier one
// has ended and the owner has seen it go.

#include "quorvel/base/error.h"
#include "quorvel/base/permits.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace quorvel::net {

inline constexpr std::size_t CALLER_SLOTS = 64;

// One taken slot; moving it moves the slot, destroying it gives the slot back.
using CallerPermit = base::Permit;

class CallerSlots {
public:
  explicit CallerSlots(boost::asio::any_io_executor executor, std::size_t count = CALLER_SLOTS);

  // Waits while every slot is taken. Fails with kind Cancelled when the wait is cancelled.
  boost::asio::awaitable<base::Result<CallerPermit>> take();

private:
  std::shared_ptr<base::Permits> slots_;
};

} // namespace quorvel::net
