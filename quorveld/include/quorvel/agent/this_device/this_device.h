#pragma once
// This device as it describes itself to its control plane: its name (QUORVEL_DEVICE_NAME, else
// the computer's name), the system, the processor and the agent's version.

#include "quorvel/proto/device.h"

#include <boost/asio/thread_pool.hpp>

namespace quorvel::agent {

proto::DeviceInfo describe_this_device();

// The pool on which this process's rules keepers do their file work; made on first use and
// kept until the process ends, as the keepers are.
boost::asio::thread_pool& keeper_files_pool();

// Returns once the keepers' pool has done what it was given so far. Work that ends there hands
// its result to the io_context of the coroutine that awaited it, and lets go of that io_context
// only after the coroutine may already have gone on: a runtime waits for this before its
// io_context goes.
void wait_for_keeper_file_work();

} // namespace quorvel::agent
