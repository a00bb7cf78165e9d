#pragma once
// The run of the network service, in a terminal and under the service manager alike:
//
//   open the pipe (waiting while it cannot be made) -> read the membership and the settings
//   -> turn the private network on -> serve the pipe until the stop signal -> end the pipe's
//   connections -> turn the private network off
//
// The end waits for a question that is being answered, and the turns on and off hold the
// service's lock like every question, so the turn off also waits for a join under way.

#include "quorvel/network/command_line/network_command_line.h"
#include "quorvel/network/service/service_state.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <functional>

namespace quorvel::network {

// Completes when the run is to stop.
using StopSignal = std::function<boost::asio::awaitable<void>()>;

// Fails only when `control.toml` cannot be read or parsed; then nothing was started. Calls
// `on_serving` once the pipe is served.
boost::asio::awaitable<base::Result<void>> run_network_service(RunOptions options, StopSignal stop,
                                                               std::function<void()> on_serving,
                                                               ServiceRuntime runtime);

// What `main` does with a parsed command line; gives the process's exit status: 0 after a
// clean stop, 1 after a failure, which is logged at ERROR with its chain.
int network_main(const Cli& cli);

} // namespace quorvel::network
