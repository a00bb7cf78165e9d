/*
 * Limits how many callers are served at once, using a channel as a counter: a queued message is a
 * taken slot. With a count of 2, a third `take` waits until a permit is destroyed.
 */
#include "quorvel/net/server/caller_slots.h"

#include "quorvel/base/system_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel::net {
namespace asio = boost::asio;

CallerPermit& CallerPermit::operator=(CallerPermit&& other) noexcept {
  // Without this check a self-move would give the slot away.
  if (this != &other) {
    give_back();
    slots_ = std::move(other.slots_);
  }
  return *this;
}

CallerPermit::~CallerPermit() {
  give_back();
}

void CallerPermit::give_back() {
  if (slots_) {
    // Taking one message out makes room, which lets a waiting `take` go on. The reset keeps the
    // slot from being given back twice.
    slots_->try_receive([](boost::system::error_code) {});
    slots_.reset();
  }
}

CallerSlots::CallerSlots(asio::any_io_executor executor, std::size_t count)
    : slots_(std::make_shared<SlotChannel>(std::move(executor), count)) {}

asio::awaitable<base::Result<CallerPermit>> CallerSlots::take() {
  auto [code] =
      co_await slots_->async_send(boost::system::error_code(), asio::as_tuple(asio::use_awaitable));
  if (code) {
    co_return base::Error("waiting for a caller slot", base::ErrorKind::Cancelled);
  }
  co_return CallerPermit(slots_);
}

} // namespace quorvel::net
