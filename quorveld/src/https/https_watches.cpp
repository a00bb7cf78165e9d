/*
 * Publishes whether an HTTPS trust choice exists in the state folder as a watched boolean, kept up
 * to date by polling. The first value is read on the caller's thread before the watch is handed
 * out, and the returned task has to run for later changes to show. Without a state folder the
 * value stays false.
 */
#include "quorvel/agent/https/https_watches.h"

#include "quorvel/base/runtime.h"

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

bool trust_choice_of(const std::optional<fs::path>& state_folder) {
  return state_folder && https_trust_choice_exists(*state_folder);
}

asio::awaitable<base::Result<void>> follow_trust_choice(std::shared_ptr<TrustChoiceWatch> watch,
                                                        std::optional<fs::path> state_folder,
                                                        base::Clock& clock,
                                                        asio::any_io_executor blocking) {
  for (;;) {
    // The loop's only return: a failed wait ends the task with that wait's error.
    if (auto waited = co_await clock.wait_for(TRUST_CHOICE_INTERVAL); !waited) {
      co_return waited;
    }
    auto read = [state_folder] {
      return trust_choice_of(state_folder);
    };
    const bool now = co_await base::run_blocking(blocking, std::move(read));
    // An interval that reads the same value leaves the watch untouched.
    if (now != watch->current().value) {
      watch->set(now);
    }
  }
}

} // namespace

Watching<TrustChoiceWatch> watch_https_trust_choice(std::optional<fs::path> state_folder,
                                                    base::Clock& clock,
                                                    asio::any_io_executor blocking) {
  // This read has to come before the next line moves the folder away.
  auto watch = std::make_shared<TrustChoiceWatch>(trust_choice_of(state_folder));
  auto task = follow_trust_choice(watch, std::move(state_folder), clock, std::move(blocking));
  return {std::move(watch), std::move(task)};
}

} // namespace quorvel::agent
