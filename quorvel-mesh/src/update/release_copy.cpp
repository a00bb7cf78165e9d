#include "quorvel/mesh/update/release_copy.h"

#include "quorvel/proto/update_messages.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::mesh {

namespace asio = boost::asio;

namespace {

// When the step under way (a read or a write) runs out of time, as a count of the clock's
// ticks: the copy moves it on as each step starts, the watch reads it. The two may run on
// different threads of one executor.
using StepDeadline = std::atomic<base::Clock::duration::rep>;

void start_step(base::Clock& clock, StepDeadline& deadline) {
  deadline.store((clock.now() + COPY_STALL_LIMIT).time_since_epoch().count(),
                 std::memory_order_relaxed);
}

bool step_ran_out(const base::Clock& clock, const StepDeadline& deadline) {
  return clock.now().time_since_epoch().count() >= deadline.load(std::memory_order_relaxed);
}

asio::awaitable<base::Result<void>> copy_steps(base::Clock& clock, CopyRead read, CopyWrite write,
                                               std::uint64_t size, StepDeadline& deadline) {
  std::vector<std::uint8_t> buffer(COPY_BLOCK);
  std::uint64_t done = 0;
  while (done < size) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(size - done, COPY_BLOCK));
    start_step(clock, deadline);
    base::Result<std::size_t> got = co_await read(std::span(buffer.data(), want));
    if (!got) {
      co_return std::move(got.error());
    }
    if (*got == 0) {
      co_return base::Error(std::string(proto::UPDATE_FILE_ENDED_EARLY),
                            base::ErrorKind::UnexpectedEof);
    }
    start_step(clock, deadline);
    base::Result<void> written = co_await write(std::span<const std::uint8_t>(buffer.data(), *got));
    if (!written) {
      co_return std::move(written.error());
    }
    done += *got;
  }
  co_return base::ok();
}

// Ends when a step has run out of time. Wakes at the deadline it last saw, so a copy that keeps
// moving costs one wait per COPY_STALL_LIMIT, not one per step.
asio::awaitable<base::Result<void>> watch_steps(base::Clock& clock, const StepDeadline& deadline) {
  for (;;) {
    const base::Clock::time_point until(
        base::Clock::duration(deadline.load(std::memory_order_relaxed)));
    if (base::Result<void> waited = co_await clock.wait_until(until); !waited) {
      co_return waited;
    }
    if (step_ran_out(clock, deadline)) {
      co_return base::Error(std::string(CONNECTION_STALLED), base::ErrorKind::TimedOut);
    }
  }
}

} // namespace

asio::awaitable<base::Result<void>> copy_exactly(base::Clock& clock, CopyRead read, CopyWrite write,
                                                 std::uint64_t size) {
  using namespace asio::experimental::awaitable_operators;
  // One watch for the whole copy in place of a timer raced against every step: each read and
  // each write still gets COPY_STALL_LIMIT from its start.
  StepDeadline deadline;
  start_step(clock, deadline);
  std::variant<base::Result<void>, base::Result<void>> outcome =
      co_await (copy_steps(clock, std::move(read), std::move(write), size, deadline) ||
                watch_steps(clock, deadline));
  co_return std::visit([](base::Result<void>& result) { return std::move(result); }, outcome);
}

asio::awaitable<base::Result<crypto::Sha256Digest>>
copy_with_stall_limit(base::Clock& clock, CopyRead read, CopyWrite write, std::uint64_t size) {
  // The bytes are hashed as the writer takes them, so that the digest is of what was copied.
  auto digest = std::make_shared<crypto::Sha256>();
  CopyWrite hashing = [digest, write = std::move(write)](std::span<const std::uint8_t> piece) {
    digest->update(piece);
    return write(piece);
  };
  base::Result<void> copied =
      co_await copy_exactly(clock, std::move(read), std::move(hashing), size);
  if (!copied) {
    co_return std::move(copied.error());
  }
  co_return digest->finish();
}

} // namespace quorvel::mesh
