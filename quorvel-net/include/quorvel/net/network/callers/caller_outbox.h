#pragma once
// A caller's outbox: the bounded queue of replies and packets that the caller's session writes
// to the pipe. Its senders are the session itself, the owner of the system's settings and the
// packet pump; only the session's own refusal waits for room, everybody else only tries, so
// that a caller that does not read can never hold up the owner or the adapter.

#include "quorvel/ip/pipes/net_messages.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace quorvel::net {

inline constexpr std::size_t OUTBOX_CAPACITY = 1024;

// The queue with a count of what it holds, which the channel does not tell: the packet pump
// leaves the last places to replies.
struct OutboxChannel {
  OutboxChannel(const boost::asio::any_io_executor& executor, std::size_t capacity)
      : queue(executor, capacity), capacity(capacity) {}

  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ip::NetOutboxItem)>
      queue;
  const std::size_t capacity;
  // Raised before an item goes in and lowered after one came out, so it never reads below the
  // items queued; a sender waiting for room counts as a place taken.
  std::atomic<std::size_t> taken{0};
};

// One end that puts items in; copies share the queue.
class OutboxSender {
public:
  explicit OutboxSender(std::shared_ptr<OutboxChannel> channel) : channel_(std::move(channel)) {}

  // False, dropping the item, when the outbox is full or closed.
  bool try_send(ip::NetOutboxItem item) const;
  // Waits for room; false when the outbox was closed first.
  boost::asio::awaitable<bool> send(ip::NetOutboxItem item) const;
  // The places not taken at this moment.
  std::size_t free_places() const;

private:
  std::shared_ptr<OutboxChannel> channel_;
};

struct CallerOutbox {
  std::shared_ptr<OutboxChannel> channel; // read by the session's writing half alone
  OutboxSender sender;
};

CallerOutbox make_caller_outbox(const boost::asio::any_io_executor& executor,
                                std::size_t capacity = OUTBOX_CAPACITY);

// The next item, waiting for one; none once the outbox is closed.
boost::asio::awaitable<std::optional<ip::NetOutboxItem>> next_outbox_item(OutboxChannel& channel);
// The next item already queued, without waiting.
std::optional<ip::NetOutboxItem> queued_outbox_item(OutboxChannel& channel);

} // namespace quorvel::net
