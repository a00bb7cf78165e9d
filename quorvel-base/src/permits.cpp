#include "quorvel/base/permits.h"

#include "quorvel/base/system_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace quorvel::base {

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    give_back();
    limit_ = std::move(other.limit_);
  }
  return *this;
}

void Permit::give_back() {
  if (limit_) {
    limit_->give_back();
    limit_.reset();
  }
}

boost::asio::awaitable<Result<Permit>> Permits::take() {
  auto [code] = co_await out_.async_send(boost::system::error_code{},
                                         boost::asio::as_tuple(boost::asio::use_awaitable));
  if (code) {
    co_return base::error_from_code(code);
  }
  co_return had();
}

std::optional<Permit> Permits::try_take() {
  if (!out_.try_send(boost::system::error_code{})) {
    return std::nullopt;
  }
  return had();
}

Permit Permits::had() {
  out_count_.fetch_add(1, std::memory_order_acq_rel);
  // Every look that began before the count went up ends before the holder changes anything;
  // the later ones see the count.
  {
    const std::unique_lock waited(readers_);
  }
  return Permit(shared_from_this());
}

void Permits::give_back() {
  out_count_.fetch_sub(1, std::memory_order_release);
  out_.try_receive([](boost::system::error_code) {});
}

} // namespace quorvel::base
