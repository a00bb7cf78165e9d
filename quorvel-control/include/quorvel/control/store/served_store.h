#pragma once
// The store of a running server with its one owner, as `run` opens it and every service of the
// running control plane shares it.

#include "quorvel/control/store/store.h"

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>

namespace quorvel::control {

// The store of a running server: one owner, whose blocking work runs one piece at a time on a
// strand of the program's pool.
struct ServedStore {
  std::shared_ptr<Store> store;
  boost::asio::strand<boost::asio::thread_pool::executor_type> strand;
};

} // namespace quorvel::control
