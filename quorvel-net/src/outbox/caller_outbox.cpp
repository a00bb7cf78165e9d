/*
 * Passes items to a caller through a bounded channel, with a waiting and a non-waiting way on both
 * the sending and the receiving side.
 */
#include "quorvel/net/outbox/caller_outbox.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace quorvel::net {

bool OutboxSender::try_send(ip::NetOutboxItem item) const {
  // False when the item could not be handed over at once, for instance because the channel is
  // full.
  return channel_->try_send(boost::system::error_code{}, std::move(item));
}

boost::asio::awaitable<bool> OutboxSender::send(ip::NetOutboxItem item) const {
  // Waits for room. `as_tuple` turns a closed channel into an error code, so the sender sees false
  // and no exception.
  auto [error] = co_await channel_->async_send(boost::system::error_code{}, std::move(item),
                                               boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !error;
}

CallerOutbox make_caller_outbox(const boost::asio::any_io_executor& executor,
                                std::size_t capacity) {
  auto channel = std::make_shared<OutboxChannel>(executor, capacity);
  return {channel, OutboxSender(channel)};
}

boost::asio::awaitable<std::optional<ip::NetOutboxItem>> next_outbox_item(OutboxChannel& channel) {
  auto [error, item] =
      co_await channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (error) {
    co_return std::nullopt;
  }
  co_return std::move(item);
}

std::optional<ip::NetOutboxItem> queued_outbox_item(OutboxChannel& channel) {
  std::optional<ip::NetOutboxItem> taken;
  // The handler runs before `try_receive` returns, so it may write to the local. With nothing
  // queued it is not called, and the result stays empty.
  channel.try_receive([&](boost::system::error_code error, ip::NetOutboxItem item) {
    if (!error) {
      taken.emplace(std::move(item));
    }
  });
  return taken;
}

} // namespace quorvel::net
