#include "quorvel/mesh/files/transfer_attempts.h"

#include "quorvel/base/runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>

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
  base::Bytes buffer(TRANSFER_BLOCK);
  std::uint64_t remaining = length;
  while (remaining > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, TRANSFER_BLOCK));
    auto read = [&file, &buffer, want] {
      return file.read(std::span<std::uint8_t>(buffer.data(), want));
    };
    auto count = co_await base::run_blocking(blocking, std::move(read));
    if (!count) {
      co_return std::move(count.error());
    }
    if (*count == 0) {
      co_return base::Error(std::string(FILE_SHORTER_TEXT), base::ErrorKind::UnexpectedEof);
    }
    hasher.update(base::ByteView(buffer.data(), *count));
    remaining -= *count;
  }
  co_return base::ok();
}

} // namespace quorvel::mesh
