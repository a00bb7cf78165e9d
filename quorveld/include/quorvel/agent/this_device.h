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

} // namespace quorvel::agent
