#pragma once
// The asynchronous runtime of one agent command: an io_context run by PACKET_LOOP_THREADS
// threads and a blocking pool, which live as long as the command's main task.

#include "quorvel/base/error.h"
#include "quorvel/base/loop_thread.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <span>
#include <string>

namespace quorvel::agent {

// Makes the runtime, runs the task that `make_task` makes with its pool until it ends (as
// `base::run_main_task` does) and takes the runtime down again, the pool last. Fails with
// "starting async runtime" when the runtime cannot be made, else with the task's failure.
// The loops `beside` the runtime's (the node's endpoint's, say) are ended once the task has
// ended (`LoopThread::end_all_beside`), before the runtime goes; they must outlive the call.
base::Result<void> run_on_agent_runtime(
    std::string name,
    const std::function<boost::asio::awaitable<base::Result<void>>(boost::asio::thread_pool&)>&
        make_task,
    std::span<base::LoopThread* const> beside = {});

} // namespace quorvel::agent
