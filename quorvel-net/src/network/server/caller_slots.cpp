/*
 * Bounds how many callers are held at once by handing out permits from a counted pool.
 */
#include "quorvel/net/network/server/caller_slots.h"

namespace quorvel::net {
namespace asio = boost::asio;

CallerSlots::CallerSlots(asio::any_io_executor executor, std::size_t count)
    : slots_(base::Permits::create(std::move(executor), count)) {}

asio::awaitable<base::Result<CallerPermit>> CallerSlots::take() {
  return slots_->take();
}

} // namespace quorvel::net
