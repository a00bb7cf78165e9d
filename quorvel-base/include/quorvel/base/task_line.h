#pragma once
// Whether the calling thread is in the line of a task's executor: the order in which a strand,
// or a loop of one thread, runs its handlers one at a time (see `task_executor` in runtime.h).

#include <boost/asio/any_io_executor.hpp>

namespace quorvel::base {

// Whether the calling thread runs in `line`'s order, as a task on `task_executor(line)` does:
// inside a handler of `line` when it is a strand; anywhere on the loop's thread, while
// `run_main_task` runs it there, when `line` is a loop of one thread or a strand of one. False
// for anything else: a loop of several threads or a pool keeps no order of its own. Code that
// may skip a queue only when its caller is in line asks this rather than a strand's
// `running_in_this_thread`, which never holds for a task that runs on the loop itself.
bool is_running_in_line(const boost::asio::any_io_executor& line);

} // namespace quorvel::base
