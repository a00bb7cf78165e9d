#pragma once
// The control plane as a process: logging, the command line, the state folder with the
// control plane's device key, and the one command it names.
//
//     logging -> command line -> (update: its client) or (state folder -> key -> command)
//
// Every command runs to its end and the process exits: 0, 1 after the error report on standard
// error, 2 after a usage error. Only `run` stays up, until Ctrl-C or SIGTERM.

#include "quorvel/control/main/command_line.h"
#include "quorvel/control/main/serving.h"

#include "quorvel/mesh/node/device_key.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>

namespace quorvel::control {

// What every command is handed.
struct ControlContext {
  std::filesystem::path state_dir;
  mesh::DeviceKey device_key;
  // `state_dir`/control.db.
  std::filesystem::path db_path;
};

// Logging to standard error, coloured on a terminal, with the filter of SPDLOG_LEVEL when it is
// a valid one, else CONTROL_DEFAULT_LOG_FILTER.
void set_up_logging();

// Chooses and creates the state folder (`cli.state_dir`, else the default folder; context
// "creating <folder>"), loads or creates the device key there. Fails with NO_LOCAL_DATA_DIR
// when there is no default folder.
base::Result<ControlContext> prepare_context(const Cli& cli);

// Carries out `cli`'s command on the caller's executor; `pool` takes the blocking work and
// `serve` is what `run` is given besides. `cli`, `pool` and `serve` outlive it.
boost::asio::awaitable<base::Result<void>>
run_control_command(const Cli& cli, boost::asio::thread_pool& pool, const ServeRun& serve);

// Runs `cli`'s command on a runtime of its own and gives the process's exit status.
int control_main(const Cli& cli, ServeRun serve = {});

} // namespace quorvel::control
