#include "quorvel/agent/commands/process_tree.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace quorvel::agent {

using namespace boost::asio::experimental::awaitable_operators;

boost::asio::awaitable<void> stop_process_tree(sys::ChildProcess& child, base::Clock& clock) {
  if (child.try_reap()) {
    co_return;
  }
  child.kill_group();
  if (!child.kill()) {
    co_return;
  }
  child.close_stdin();
  auto ended = child.wait();
  auto limit = clock.wait_for(STOP_TREE_WAIT);
  (void)co_await (std::move(ended) || std::move(limit));
}

} // namespace quorvel::agent
