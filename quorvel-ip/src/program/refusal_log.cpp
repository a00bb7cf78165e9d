/*
 * Thins out refusal log lines per account. `note` asks the account's window whether to write the
 * line at once and whether counts fall due later; for those it spawns a task that waits on the
 * clock and calls `write_due`. Tasks share ownership of the state, whose mutex guards the windows.
 */
#include "quorvel/ip/program/refusal_log.h"

#include "quorvel/base/runtime.h"

#include <boost/asio/awaitable.hpp>

#include <utility>

namespace quorvel::ip {
namespace asio = boost::asio;

RefusalLog::RefusalLog(asio::any_io_executor executor, base::Clock& clock, std::string target)
    : executor_(std::move(executor)), clock_(clock), state_(std::make_shared<State>()) {
  state_->target = std::move(target);
}

void RefusalLog::note(AccountId account, std::string text, std::vector<base::log::Field> fields) {
  Line line{std::move(text), std::move(fields)};
  base::RefusalWindows<AccountId, Line>::Verdict verdict;
  {
    std::lock_guard lock(state_->mu);
    verdict = state_->windows.note(account, line, clock_.now());
  }
  if (verdict.record_now) {
    base::log::write(base::log::Level::Info, state_->target, line.text, line.fields);
  }
  if (!verdict.report_at) {
    return;
  }
  // The task keeps the state; a log that goes first leaves its counts to be written.
  auto write_then = [](std::shared_ptr<State> state, base::Clock& clock,
                       base::Clock::time_point at) -> asio::awaitable<base::Result<void>> {
    // A wait that fails ends the task here, and its counts are not written by it.
    if (auto waited = co_await clock.wait_until(at); !waited) {
      co_return waited;
    }
    write_due(*state, clock.now());
    co_return base::Result<void>();
  };
  // State, clock and time go in as parameters, which the coroutine frame keeps; captures would die
  // with the lambda when `note` returns. The clock is a reference and must outlive the task.
  base::spawn(executor_, "refusal counts", write_then(state_, clock_, *verdict.report_at),
              [](base::Result<void>) {});
}

void RefusalLog::write_due(State& state, base::Clock::time_point now) {
  std::vector<base::RefusalWindows<AccountId, Line>::Due> due;
  {
    // Taken under the lock, written after it, so that log output does not hold up `note`.
    std::lock_guard lock(state.mu);
    due = state.windows.take_due(now);
  }
  for (const auto& ended : due) {
    base::log::write(base::log::Level::Info, state.target,
                     base::counted_refusal_text(ended.latest.text, ended.count),
                     ended.latest.fields);
  }
}

} // namespace quorvel::ip
