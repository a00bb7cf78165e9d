#pragma once
// A file transfer runs as a series of attempts, each on a connection of its own. After every
// attempt the policy here decides: stop with the result, try again where the partial data
// ends, try again from nothing, or give up, and how long to wait first.
//
//     outcome              decision
//     Done                 Done
//     Fatal                GiveUp with its error
//     Mismatch, first      Restarting event, Retry fresh, at once
//     Mismatch, again      GiveUp "transfer failed verification twice"
//     Failed               progressed > 0 resets the wait and the no-progress clock; GiveUp
//                          once the clock reached the no-progress limit; otherwise a Retrying
//                          event, a wait of 500 ms << min(retries, 4), Retry (not fresh)
//
// The no-progress clock runs from the start of the transfer or from the last failure that
// had moved data. It also holds `hash_file_prefix`, with which a transfer verifies a finished
// file against the agent's hash, and `hash_file_piece`, which reads a file into a hash piece by
// piece while the file is still being written.

#include "quorvel/sys/data_file.h"

#include "quorvel/crypto/blake3.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/overloaded.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quorvel::mesh {

inline constexpr std::string_view VERIFICATION_FAILED_TWICE_TEXT =
    "transfer failed verification twice";
// Around the failure that ends a transfer without progress; "{}" is the limit ("300s").
inline constexpr std::string_view NO_PROGRESS_FORMAT = "no progress for {}; giving up";
inline constexpr std::string_view FILE_SHORTER_TEXT = "file is shorter than expected";

// The first wait after a failure without progress, and how often it doubles at most.
inline constexpr std::chrono::milliseconds FIRST_RETRY_WAIT{500};
inline constexpr std::uint32_t RETRY_WAIT_DOUBLINGS = 4;
// Files are hashed and moved in blocks of this size through one buffer.
inline constexpr std::size_t TRANSFER_BLOCK = 262144;

// What a transfer tells its caller while it runs.
struct TransferEvent {
  struct Progress {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    friend bool operator==(const Progress&, const Progress&) = default;
  };
  // The failure about to be repeated, with its causes, and the number of the attempt that
  // failed.
  struct Retrying {
    std::string message;
    std::uint32_t attempt = 0;
    friend bool operator==(const Retrying&, const Retrying&) = default;
  };
  // The data did not match once; the transfer starts again from nothing.
  struct Restarting {
    friend bool operator==(const Restarting&, const Restarting&) = default;
  };

  std::variant<Progress, Retrying, Restarting> value;
  friend bool operator==(const TransferEvent&, const TransferEvent&) = default;
};

using TransferEventSink = std::function<void(const TransferEvent&)>;

// What one attempt reports.
template <class T> struct AttemptOutcome {
  struct Done {
    T result;
  };
  // A failure worth repeating, after `progressed` bytes moved.
  struct Failed {
    base::Error error;
    std::uint64_t progressed = 0;
  };
  // The data was moved but its hash did not match.
  struct Mismatch {};
  // A failure that repeating will not cure.
  struct Fatal {
    base::Error error;
  };

  std::variant<Done, Failed, Mismatch, Fatal> value;
};

// What the policy answers.
template <class T> struct AttemptDecision {
  struct Done {
    T result;
  };
  // `fresh`: the partial data is discarded and the next attempt starts from nothing.
  struct Retry {
    bool fresh = false;
  };
  struct GiveUp {
    base::Error error;
  };

  std::variant<Done, Retry, GiveUp> value;
};

// The policy's memory of one transfer, owned by the transfer and used by one task at a time.
struct AttemptState {
  // The clock of waits and of the no-progress limit; it must outlive the state.
  base::Clock* clock = nullptr;
  // Set to the start of the transfer, then to each failure that had moved data.
  base::Clock::time_point last_progress{};
  base::Clock::duration no_progress_limit{};
  TransferEventSink events;
  // The current attempt, raised by the transfer as each attempt starts (the first is 1).
  std::uint32_t attempt = 0;
  // Failures since the last progress.
  std::uint32_t retries = 0;
  // Whether a mismatch was seen before.
  bool verify_failed = false;

  // The state of a transfer that starts now.
  static AttemptState start(base::Clock& clock, base::Clock::duration no_progress_limit,
                            TransferEventSink events) {
    return AttemptState{&clock, clock.now(), no_progress_limit, std::move(events)};
  }
};

// The limit as the "no progress for" text writes it: whole seconds as "300s", else
// milliseconds as "1500ms".
std::string duration_text(base::Clock::duration duration);

namespace detail {

// The decision for a failure or a mismatch: give up with `error`, or retry after `wait`, fresh
// or not.
struct RetryPlan {
  bool give_up = false;
  base::Error error{""};
  bool fresh = false;
  base::Clock::duration wait{};
};

RetryPlan plan_after_failure(AttemptState& state, base::Error error, std::uint64_t progressed);
RetryPlan plan_after_mismatch(AttemptState& state);

} // namespace detail

// Decides after one attempt, waiting on the state's clock before a retry that is not fresh. A
// transfer cancelled during the wait gives up at once with kind Cancelled.
template <class T>
boost::asio::awaitable<AttemptDecision<T>> decide_after_attempt(AttemptState& state,
                                                                AttemptOutcome<T> outcome) {
  using Decision = AttemptDecision<T>;
  using Outcome = AttemptOutcome<T>;
  using Decided = std::optional<Decision>;
  detail::RetryPlan plan;
  // A decision at once; otherwise `plan` says whether and how to retry.
  Decided decided = std::visit(
      base::Overloaded{
          [](typename Outcome::Done& done) -> Decided {
            return Decision{typename Decision::Done{std::move(done.result)}};
          },
          [](typename Outcome::Fatal& fatal) -> Decided {
            return Decision{typename Decision::GiveUp{std::move(fatal.error)}};
          },
          [&](const typename Outcome::Mismatch&) -> Decided {
            plan = detail::plan_after_mismatch(state);
            return std::nullopt;
          },
          [&](typename Outcome::Failed& failed) -> Decided {
            plan = detail::plan_after_failure(state, std::move(failed.error), failed.progressed);
            return std::nullopt;
          },
      },
      outcome.value);
  if (decided) {
    co_return std::move(*decided);
  }
  if (plan.give_up) {
    co_return Decision{typename Decision::GiveUp{std::move(plan.error)}};
  }
  if (plan.wait > base::Clock::duration::zero()) {
    if (auto waited = co_await state.clock->wait_for(plan.wait); !waited) {
      co_return Decision{typename Decision::GiveUp{std::move(waited.error())}};
    }
  }
  co_return Decision{typename Decision::Retry{plan.fresh}};
}

// Feeds the first `length` bytes of `file` into `hasher`, from its start, in blocks of
// TRANSFER_BLOCK through one buffer; the reads run on `blocking`. Fails with FILE_SHORTER_TEXT
// (kind UnexpectedEof) when the file ends first, else with the seek's or read's failure. `file`
// and `hasher` must outlive the call.
boost::asio::awaitable<base::Result<void>> hash_file_prefix(boost::asio::any_io_executor blocking,
                                                            sys::DataFile& file,
                                                            std::uint64_t length,
                                                            crypto::Blake3& hasher);

// Feeds the next `length` bytes of `file`, from its position on, into `hasher`, reading them
// through `buffer` here and now: blocking work for the pool. Fails with FILE_SHORTER_TEXT
// (kind UnexpectedEof) when the file ends first, else with the read's failure.
base::Result<void> hash_file_piece(sys::DataFile& file, std::uint64_t length,
                                   crypto::Blake3& hasher, std::span<std::uint8_t> buffer);

} // namespace quorvel::mesh
