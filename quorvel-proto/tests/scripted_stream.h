#pragma once
// Test helpers for stream code: hex fixtures, running one coroutine to its end, and a byte
// stream whose peer follows a script.

#include "quorvel/base/bytes.h"
#include "quorvel/base/hex.h"
#include "quorvel/base/testing/hex_bytes.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <exception>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::proto::testing {

namespace asio = boost::asio;

// Hex with optional spaces.
inline base::Bytes hex(std::string_view text) {
  return base::testing::hex_bytes(text);
}

// Runs `task` on `io` until the context has no work left and returns what it returned.
template <class T> T run_to_end(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr escaped;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr exception, T value) {
    escaped = exception;
    result.emplace(std::move(value));
  });
  io.restart();
  io.run();
  if (escaped) {
    std::rethrow_exception(escaped);
  }
  EXPECT_TRUE(result) << "the task did not end";
  return std::move(*result);
}

// What the scripted peer does with one write call.
struct WriteStep {
  boost::system::error_code code;
  // Accept no bytes and report no error.
  bool accept_nothing = false;
};

// Reads return the scripted input in scripted pieces, then the scripted end; writes are
// recorded call by call. Every completion is posted, as a real stream's would be.
class ScriptedStream {
public:
  using executor_type = asio::any_io_executor;

  explicit ScriptedStream(executor_type executor, base::Bytes input = {})
      : executor_(std::move(executor)), input_(std::move(input)) {}

  executor_type get_executor() { return executor_; }

  // Sizes of the next reads' pieces; after them a read takes all it can.
  void set_pieces(std::vector<std::size_t> pieces) { pieces_.assign(pieces.begin(), pieces.end()); }
  // Every read returns at most `size` bytes.
  void set_piece_size(std::size_t size) { piece_size_ = size; }
  // What a read returns once the input is used up.
  void set_end(boost::system::error_code code) { end_ = code; }
  // At most `size` bytes accepted by each write.
  void set_write_limit(std::size_t size) { write_limit_ = size; }
  void script_writes(std::vector<WriteStep> steps) {
    write_steps_.assign(steps.begin(), steps.end());
  }

  std::size_t consumed() const { return position_; }
  // The room each read call offered, in call order.
  const std::vector<std::size_t>& read_requests() const { return read_requests_; }
  // The bytes each write call accepted, in call order.
  const std::vector<base::Bytes>& writes() const { return writes_; }
  base::Bytes written() const {
    base::Bytes all;
    for (const auto& write : writes_) {
      all.insert(all.end(), write.begin(), write.end());
    }
    return all;
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          auto [code, count] = take_read(buffers);
          complete(std::move(handler), code, count);
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          auto [code, count] = take_write(buffers);
          complete(std::move(handler), code, count);
        },
        token, buffers);
  }

private:
  template <class Handler>
  void complete(Handler handler, boost::system::error_code code, std::size_t count) {
    auto executor = asio::get_associated_executor(handler, executor_);
    asio::post(executor, [handler = std::move(handler), code, count]() mutable {
      std::move(handler)(code, count);
    });
  }

  template <class Buffers>
  std::pair<boost::system::error_code, std::size_t> take_read(const Buffers& buffers) {
    const std::size_t room = asio::buffer_size(buffers);
    read_requests_.push_back(room);
    if (position_ == input_.size()) {
      return {end_, 0};
    }
    std::size_t count = std::min({room, input_.size() - position_, piece_size_});
    if (!pieces_.empty()) {
      count = std::min(count, pieces_.front());
      pieces_.front() -= count;
      if (pieces_.front() == 0) {
        pieces_.pop_front();
      }
    }
    asio::buffer_copy(buffers, asio::buffer(input_.data() + position_, count));
    position_ += count;
    return {{}, count};
  }

  template <class Buffers>
  std::pair<boost::system::error_code, std::size_t> take_write(const Buffers& buffers) {
    if (!write_steps_.empty()) {
      WriteStep step = write_steps_.front();
      write_steps_.pop_front();
      if (step.code || step.accept_nothing) {
        return {step.code, 0};
      }
    }
    base::Bytes taken(std::min(asio::buffer_size(buffers), write_limit_));
    asio::buffer_copy(asio::buffer(taken), buffers);
    writes_.push_back(taken);
    return {{}, taken.size()};
  }

  executor_type executor_;
  base::Bytes input_;
  std::size_t position_ = 0;
  std::deque<std::size_t> pieces_;
  std::size_t piece_size_ = SIZE_MAX;
  boost::system::error_code end_ = asio::error::eof;
  std::size_t write_limit_ = SIZE_MAX;
  std::deque<WriteStep> write_steps_;
  std::vector<std::size_t> read_requests_;
  std::vector<base::Bytes> writes_;
};

} // namespace quorvel::proto::testing
