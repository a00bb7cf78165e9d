#pragma once
// Small task helpers of the relay's sessions: a task with a cancellation signal its owner
// keeps, and a deadline that acts (closes a stream) unless disarmed first.

#include "quorvel/base/clock.h"
#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <type_traits>

namespace quorvel::transport::detail {

namespace asio = boost::asio;

// Logs an exception that escaped a relay task; the task's owner goes on without it.
void log_escaped(std::string_view task, std::exception_ptr exception,
                 const std::source_location& where);

// Starts `task` on `executor`; `on_done()` runs there when it ends, also after an escaped
// exception (logged). An `on_done` that takes a `std::optional<base::Error>` is given the
// escaped exception as an error, for owners that cannot go on without the task. `signal`
// cancels it; it must outlive the task, which the caller ensures by keeping it in the state
// `task` holds.
template <class Executor, class OnDone>
void spawn_task(Executor executor, asio::cancellation_signal* signal, std::string name,
                asio::awaitable<void> task, OnDone on_done,
                std::source_location where = std::source_location::current()) {
  auto done = [name = std::move(name), on_done = std::move(on_done),
               where](std::exception_ptr exception) mutable {
    if constexpr (std::is_invocable_v<OnDone&, std::optional<base::Error>>) {
      std::optional<base::Error> failure;
      if (exception) {
        failure = base::detail::escaped_exception(name, exception, where);
      }
      on_done(std::move(failure));
    } else {
      if (exception) {
        log_escaped(name, exception, where);
      }
      on_done();
    }
  };
  if (signal != nullptr) {
    asio::co_spawn(executor, std::move(task),
                   asio::bind_cancellation_slot(signal->slot(), std::move(done)));
  } else {
    asio::co_spawn(executor, std::move(task), std::move(done));
  }
}

// Calls `on_expiry` on `executor` when `clock` reaches now + `delay`, unless `disarm` came
// first. Disarmed on destruction.
class Deadline {
public:
  template <class Executor>
  Deadline(Executor executor, base::Clock& clock, base::Clock::duration delay,
           std::function<void()> on_expiry)
      : state_(std::make_shared<State>()) {
    state_->on_expiry = std::move(on_expiry);
    auto state = state_;
    spawn_task(
        executor, &state->signal, "relay deadline",
        [](std::shared_ptr<State> state, base::Clock& clock,
           base::Clock::duration delay) -> asio::awaitable<void> {
          auto waited = co_await clock.wait_for(delay);
          if (waited && !state->disarmed) {
            state->expired = true;
            state->on_expiry();
          }
        }(state, clock, delay),
        [state] { state->on_expiry = nullptr; });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { disarm(); }

  // Call on the deadline's executor.
  void disarm() {
    if (!state_->disarmed) {
      state_->disarmed = true;
      state_->signal.emit(asio::cancellation_type::terminal);
    }
  }
  bool expired() const { return state_->expired; }

private:
  struct State {
    asio::cancellation_signal signal;
    std::function<void()> on_expiry;
    bool disarmed = false;
    bool expired = false;
  };
  std::shared_ptr<State> state_;
};

} // namespace quorvel::transport::detail
