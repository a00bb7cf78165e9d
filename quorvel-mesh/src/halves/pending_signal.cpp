/*
 * Passes wake-ups from give to wait through a list of notices and one kept flag, both under mu.
 */
#include "halves/pending_signal.h"

#include <algorithm>

namespace quorvel::mesh::detail {

void PendingSignal::give() {
  std::shared_ptr<base::Notice> waiter;
  {
    std::lock_guard lock(mu);
    if (waiters.empty()) {
      kept = true;
      return;
    }
    waiter = std::move(waiters.front());
    waiters.pop_front();
  }
  // Given outside the lock, on a notice already off the list, so no second give can pick it.
  waiter->give();
}

boost::asio::awaitable<base::Result<void>> PendingSignal::wait() {
  std::shared_ptr<base::Notice> notice;
  {
    std::lock_guard lock(mu);
    if (kept) {
      kept = false;
      co_return base::ok();
    }
    notice = std::make_shared<base::Notice>(executor);
    waiters.push_back(notice);
  }
  base::Result<void> woken = co_await notice->wait();
  if (woken) {
    co_return base::ok();
  }
  // A cancelled waiter no longer in the list was already chosen by a give, so that wake-up is
  // passed on.
  bool was_given = false;
  {
    std::lock_guard lock(mu);
    auto found = std::ranges::find(waiters, notice);
    if (found != waiters.end()) {
      waiters.erase(found);
    } else {
      was_given = true;
    }
  }
  if (was_given) {
    give();
  }
  co_return woken;
}

} // namespace quorvel::mesh::detail
