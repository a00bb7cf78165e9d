#include "quorvel/agent/runtime/agent_runtime.h"

#include "quorvel/agent/this_device/this_device.h"

#include "quorvel/base/loop_threads.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace quorvel::agent {

namespace asio = boost::asio;

base::Result<void> run_on_agent_runtime(
    std::string name,
    const std::function<asio::awaitable<base::Result<void>>(asio::thread_pool&)>& make_task,
    std::span<base::LoopThread* const> beside) {
  // The pool outlives the io_context: coroutines that never ended are destroyed with the
  // io_context, and some hold strands of the pool.
  std::optional<asio::thread_pool> pool;
  std::optional<asio::io_context> io;
  try {
    pool.emplace(2);
    io.emplace(base::PACKET_LOOP_THREADS);
  } catch (const std::exception& exception) {
    return base::Error(exception.what()).context("starting async runtime");
  }
  // The loop runs on one thread, as the network helper's and the network service's do: the
  // private network's packets cross the agent through several hand-offs each, and on more
  // threads each of them woke another thread. Blocking work has its pool either way.
  base::Result<void> ended =
      base::run_main_task(*io, *pool, std::move(name), make_task(*pool), base::PACKET_LOOP_THREADS);
  base::LoopThread::end_all_beside(beside, *io);
  // The rules keepers' file work runs on a pool of the process, not on `pool`.
  wait_for_keeper_file_work();
  return ended;
}

} // namespace quorvel::agent
