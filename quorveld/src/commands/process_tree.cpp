#include "quorvel/agent/commands/process_tree.h"

#include "quorvel/sys/command_cgroup.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel::agent {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// A killed group empties within moments; past this it is left behind.
constexpr int GROUP_REMOVAL_TURNS = 50;
constexpr std::chrono::milliseconds GROUP_REMOVAL_TURN{20};

} // namespace

boost::asio::awaitable<void> remove_runner_cgroup(int runner) {
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  for (int turn = 0; turn < GROUP_REMOVAL_TURNS && !sys::remove_command_cgroup(runner); ++turn) {
    pause.expires_after(GROUP_REMOVAL_TURN);
    (void)co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

boost::asio::awaitable<void> stop_process_tree(sys::ChildProcess& child, base::Clock& clock) {
  if (child.try_reap()) {
    co_return;
  }
  const int pid = child.pid();
  child.kill_group();
  // A runner's command may have left the process group; its cgroup holds it still. Only
  // while the runner is unreaped does its id name its group.
  sys::kill_command_cgroup(pid);
  if (!child.kill()) {
    co_return;
  }
  child.close_stdin();
  auto ended = child.wait();
  auto limit = clock.wait_for(STOP_TREE_WAIT);
  (void)co_await (std::move(ended) || std::move(limit));
  co_await remove_runner_cgroup(pid);
}

} // namespace quorvel::agent
