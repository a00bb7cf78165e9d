#pragma once
// Ending a command that the agent started for a peer together with every process it started
// in turn: its process group and, for the agent's own runner, the runner's cgroup first, then
// the process itself, then reaping it, which ends what is left of the session it leads (every
// group a job-control shell below it made), with or without a cgroup.

#include "quorvel/sys/child_process.h"

#include "quorvel/base/clock.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace quorvel::agent {

// The longest the agent waits for a killed command to be reaped.
inline constexpr std::chrono::seconds STOP_TREE_WAIT{10};

// Kills `child`'s process group, the cgroup of its command when `child` is a runner that made
// one (sys/command_cgroup.h), and then the child, closes its standard input and waits at most
// STOP_TREE_WAIT on `clock` for its end, storing its status in the handle, then removes the
// cgroup. Nothing is done for a child already reaped: its reaping ended its session. Nothing
// is reported.
boost::asio::awaitable<void> stop_process_tree(sys::ChildProcess& child, base::Clock& clock);

// Removes the cgroup of the reaped runner `runner` once its killed processes are gone, waiting
// a moment for that; a runner that ended by itself removed it already.
boost::asio::awaitable<void> remove_runner_cgroup(int runner);

} // namespace quorvel::agent
