#include "frame_queue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel::transport::detail {

namespace asio = boost::asio;

FrameQueue::FrameQueue(asio::any_io_executor executor, std::size_t max_frames,
                       std::size_t max_bytes)
    : max_frames_(max_frames), max_bytes_(max_bytes), frames_bell_(executor, 1),
      room_bell_(executor, 1) {}

bool FrameQueue::push(base::Bytes frame, Priority priority) {
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      return false;
    }
    std::size_t frame_limit = max_frames_;
    std::size_t byte_limit = max_bytes_;
    if (priority == Priority::Control) {
      frame_limit += CONTROL_ALLOWANCE;
      byte_limit += CONTROL_ALLOWANCE * 1024;
    }
    if (frames_.size() + 1 > frame_limit || bytes_ + frame.size() > byte_limit) {
      return false;
    }
    bytes_ += frame.size();
    frames_.push_back(std::move(frame));
    if (frames_.size() > 1) {
      return true; // the writer was rung for the first one and takes all
    }
  }
  frames_bell_.try_send(boost::system::error_code());
  return true;
}

bool FrameQueue::has_room(std::size_t size) const {
  std::lock_guard lock(mu_);
  return !closed_ && frames_.size() < max_frames_ && bytes_ + size <= max_bytes_;
}

void FrameQueue::take(std::vector<base::Bytes>& out) {
  {
    std::lock_guard lock(mu_);
    if (frames_.empty()) {
      return;
    }
    if (out.empty()) {
      out.swap(frames_);
    } else {
      for (auto& frame : frames_) {
        out.push_back(std::move(frame));
      }
      frames_.clear();
    }
    bytes_ = 0;
  }
  room_bell_.try_send(boost::system::error_code());
}

asio::awaitable<bool> FrameQueue::wait_frames() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!frames_.empty()) {
        co_return true;
      }
      if (closed_) {
        co_return false;
      }
    }
    auto [error] = co_await frames_bell_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (error && error != asio::experimental::error::channel_closed) {
      co_return false; // cancelled
    }
  }
}

asio::awaitable<bool> FrameQueue::wait_room(std::size_t size) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        co_return false;
      }
      if (frames_.size() < max_frames_ && bytes_ + size <= max_bytes_) {
        co_return true;
      }
    }
    auto [error] = co_await room_bell_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (error && error != asio::experimental::error::channel_closed) {
      co_return false;
    }
  }
}

void FrameQueue::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      return;
    }
    closed_ = true;
  }
  frames_bell_.try_send(boost::system::error_code());
  room_bell_.try_send(boost::system::error_code());
}

bool FrameQueue::is_closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

} // namespace quorvel::transport::detail
