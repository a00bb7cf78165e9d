#pragma once
// A wake-up for one of several waiting tasks, given from any thread: each give wakes the
// longest waiting task, or is kept (once) for the next wait when none waits.

#include "quorvel/base/error.h"
#include "quorvel/base/notice.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <list>
#include <memory>
#include <mutex>

namespace quorvel::mesh::detail {

struct PendingSignal {
  explicit PendingSignal(boost::asio::any_io_executor executor) : executor(std::move(executor)) {}

  void give();
  // Completes at the next give, at once when one is kept. Fails with kind Cancelled when the
  // wait was cancelled first; a give that reached it meanwhile goes to another waiter.
  boost::asio::awaitable<base::Result<void>> wait();

  // Set once.
  boost::asio::any_io_executor executor;

  std::mutex mu;
  // Guarded by mu: a kept wake-up, and the waiting tasks' notices, longest waiting first.
  bool kept = false;
  std::list<std::shared_ptr<base::Notice>> waiters;
};

} // namespace quorvel::mesh::detail
