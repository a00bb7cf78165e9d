#pragma once
// The input of a remote-screen view on its way to the stream that sends it: unbounded, so the
// window never waits, many senders, one receiver. A locked queue; the receiver sleeps on an Asio
// timer of its own executor (a strand) that every send cancels from there.
//
//     window thread: sender.send(item)  ->  queue  ->  co_await receiver.receive()  (stream)

#include "quorvel/proto/screen_messages.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace quorvel::mesh {

// The view drew the parts of this frame of the session with this generation.
struct FrameShown {
  std::uint64_t generation = 0;
  std::uint64_t frame = 0;
  friend bool operator==(const FrameShown&, const FrameShown&) = default;
};

using ScreenInputItem = std::variant<proto::ScreenInput, FrameShown>;

namespace detail {
class ScreenInputQueue;
}

// A sending end; copies are more senders. The channel closes when the last one is gone.
class ScreenInputSender {
public:
  explicit ScreenInputSender(std::shared_ptr<detail::ScreenInputQueue> queue);
  ScreenInputSender(const ScreenInputSender& other);
  ScreenInputSender& operator=(const ScreenInputSender& other);
  ScreenInputSender(ScreenInputSender&& other) noexcept = default;
  ScreenInputSender& operator=(ScreenInputSender&& other) noexcept;
  ~ScreenInputSender();

  // Never blocks; dropped once the receiver is closed.
  void send(ScreenInputItem item) const;

private:
  void release();
  std::shared_ptr<detail::ScreenInputQueue> queue_;
};

// The receiving end; closing it (or destroying it) drops what is queued and what comes later.
class ScreenInputReceiver {
public:
  explicit ScreenInputReceiver(std::shared_ptr<detail::ScreenInputQueue> queue);
  ScreenInputReceiver(ScreenInputReceiver&&) noexcept = default;
  ScreenInputReceiver& operator=(ScreenInputReceiver&&) noexcept = default;
  ScreenInputReceiver(const ScreenInputReceiver&) = delete;
  ScreenInputReceiver& operator=(const ScreenInputReceiver&) = delete;
  ~ScreenInputReceiver();

  // The next item, or none once every sender is gone and the queue is empty. Must be awaited
  // on the executor the channel was made for.
  boost::asio::awaitable<std::optional<ScreenInputItem>> receive();
  // The next queued item, without waiting.
  std::optional<ScreenInputItem> try_receive();
  void close();

private:
  std::shared_ptr<detail::ScreenInputQueue> queue_;
};

// `receiving_on` is the receiving task's strand: the wake is cancelled there.
std::pair<ScreenInputSender, ScreenInputReceiver>
make_screen_input_channel(boost::asio::any_io_executor receiving_on);

// Receives and drops items until every sender is gone, then completes.
boost::asio::awaitable<void> wait_until_input_closed(ScreenInputReceiver& input);

} // namespace quorvel::mesh
