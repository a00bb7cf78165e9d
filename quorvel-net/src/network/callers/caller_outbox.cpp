#include "quorvel/net/network/callers/caller_outbox.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace quorvel::net {

bool OutboxSender::try_send(ip::NetOutboxItem item) const {
  channel_->taken.fetch_add(1);
  if (channel_->queue.try_send(boost::system::error_code{}, std::move(item))) {
    return true;
  }
  channel_->taken.fetch_sub(1);
  return false;
}

boost::asio::awaitable<bool> OutboxSender::send(ip::NetOutboxItem item) const {
  channel_->taken.fetch_add(1);
  auto [error] =
      co_await channel_->queue.async_send(boost::system::error_code{}, std::move(item),
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
  if (error) {
    channel_->taken.fetch_sub(1);
  }
  co_return !error;
}

std::size_t OutboxSender::free_places() const {
  const std::size_t taken = channel_->taken.load();
  return taken >= channel_->capacity ? 0 : channel_->capacity - taken;
}

CallerOutbox make_caller_outbox(const boost::asio::any_io_executor& executor,
                                std::size_t capacity) {
  auto channel = std::make_shared<OutboxChannel>(executor, capacity);
  return {channel, OutboxSender(channel)};
}

boost::asio::awaitable<std::optional<ip::NetOutboxItem>> next_outbox_item(OutboxChannel& channel) {
  auto [error, item] =
      co_await channel.queue.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (error) {
    co_return std::nullopt;
  }
  channel.taken.fetch_sub(1);
  co_return std::move(item);
}

std::optional<ip::NetOutboxItem> queued_outbox_item(OutboxChannel& channel) {
  std::optional<ip::NetOutboxItem> taken;
  channel.queue.try_receive([&](boost::system::error_code error, ip::NetOutboxItem item) {
    if (!error) {
      taken.emplace(std::move(item));
    }
  });
  if (taken) {
    channel.taken.fetch_sub(1);
  }
  return taken;
}

} // namespace quorvel::net
