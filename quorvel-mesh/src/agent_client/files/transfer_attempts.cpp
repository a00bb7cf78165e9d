#include "quorvel/mesh/agent_client/files/transfer_attempts.h"

#include "quorvel/base/runtime.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <tuple>
#include <utility>

namespace quorvel::mesh {

namespace asio = boost::asio;

std::string duration_text(base::Clock::duration duration) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration);
  if (ms.count() % 1000 == 0) {
    return fmt::format("{}s", ms.count() / 1000);
  }
  return fmt::format("{}ms", ms.count());
}

namespace detail {

RetryPlan plan_after_mismatch(AttemptState& state) {
  if (state.verify_failed) {
    return RetryPlan{true, base::Error(std::string(VERIFICATION_FAILED_TWICE_TEXT),
                                       base::ErrorKind::InvalidData)};
  }
  state.verify_failed = true;
  if (state.events) {
    state.events(TransferEvent{TransferEvent::Restarting{}});
  }
  return RetryPlan{false, base::Error(""), true, {}};
}

RetryPlan plan_after_failure(AttemptState& state, base::Error error, std::uint64_t progressed) {
  const auto now = state.clock->now();
  if (progressed != 0) {
    state.retries = 0;
    state.last_progress = now;
  }
  const auto quiet = std::max(now - state.last_progress, base::Clock::duration::zero());
  if (quiet >= state.no_progress_limit) {
    return RetryPlan{true, std::move(error).context(fmt::runtime(NO_PROGRESS_FORMAT),
                                                    duration_text(state.no_progress_limit))};
  }
  const base::Clock::duration wait =
      FIRST_RETRY_WAIT * (1u << std::min(state.retries, RETRY_WAIT_DOUBLINGS));
  ++state.retries;
  if (state.events) {
    state.events(TransferEvent{TransferEvent::Retrying{error.chain_text(), state.attempt}});
  }
  return RetryPlan{false, base::Error(""), false, wait};
}

} // namespace detail

namespace {

// Reads at most TRANSFER_BLOCK and at most `remaining` bytes into `buffer` on the pool.
// `file` and `buffer` must outlive the call.
asio::awaitable<base::Result<std::size_t>> read_block(asio::any_io_executor blocking,
                                                      sys::DataFile& file, base::Bytes& buffer,
                                                      std::uint64_t remaining) {
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, TRANSFER_BLOCK));
  auto read = [&file, &buffer, want] {
    return file.read(std::span<std::uint8_t>(buffer.data(), want));
  };
  co_return co_await base::run_blocking(blocking, std::move(read));
}

// Hashes `data` here, beside a read that the pool runs meanwhile; true once done.
asio::awaitable<bool> hash_block(crypto::Blake3& hasher, base::ByteView data) {
  hasher.update(data);
  co_return true;
}

} // namespace

asio::awaitable<base::Result<void>> hash_file_prefix(asio::any_io_executor blocking,
                                                     sys::DataFile& file, std::uint64_t length,
                                                     crypto::Blake3& hasher) {
  auto seek = [&file] {
    return file.seek(0);
  };
  auto sought = co_await base::run_blocking(blocking, std::move(seek));
  if (!sought) {
    co_return std::move(sought.error());
  }
  // Two buffers: the pool reads the next one while this task hashes the one read before.
  base::Bytes current(TRANSFER_BLOCK);
  base::Bytes next(TRANSFER_BLOCK);
  std::uint64_t remaining = length;
  if (remaining == 0) {
    co_return base::ok();
  }
  auto first = co_await read_block(blocking, file, current, remaining);
  if (!first) {
    co_return std::move(first.error());
  }
  std::size_t count = *first;
  for (;;) {
    if (count == 0) {
      co_return base::Error(std::string(FILE_SHORTER_TEXT), base::ErrorKind::UnexpectedEof);
    }
    remaining -= count;
    if (remaining == 0) {
      hasher.update(base::ByteView(current.data(), count));
      break;
    }
    using namespace asio::experimental::awaitable_operators;
    auto reading = read_block(blocking, file, next, remaining);
    auto hashing = hash_block(hasher, base::ByteView(current.data(), count));
    auto both = co_await (std::move(reading) && std::move(hashing));
    auto read = std::move(std::get<0>(both));
    if (!read) {
      co_return std::move(read.error());
    }
    count = *read;
    std::swap(current, next);
  }
  co_return base::ok();
}

base::Result<void> hash_file_piece(sys::DataFile& file, std::uint64_t length,
                                   crypto::Blake3& hasher, std::span<std::uint8_t> buffer) {
  while (length > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    auto read = file.read(buffer.first(want));
    if (!read) {
      return std::move(read.error());
    }
    if (*read == 0) {
      return base::Error(std::string(FILE_SHORTER_TEXT), base::ErrorKind::UnexpectedEof);
    }
    hasher.update(base::ByteView(buffer.data(), *read));
    length -= *read;
  }
  return base::ok();
}

} // namespace quorvel::mesh
