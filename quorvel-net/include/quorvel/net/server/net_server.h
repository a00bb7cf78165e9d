#pragma once
// The run of the network server: it makes the network service's pipe folder, opens the
// network pipe and serves callers until its stop signal, then closes the pipe.

#include "quorvel/net/authorities/authority_removal.h"
#include "quorvel/net/server/caller_accounts.h"
#include "quorvel/net/server/caller_sessions.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::net {

struct NetServerOptions {
  std::filesystem::path pipe;
  // The `--allow` entries as given; each must be a decimal user number.
  std::vector<std::string> allow;
  // Holds the list of changes to the system.
  std::filesystem::path state_dir;
  // The network service's account, which gets `service_pipe_folder` for its own pipe and may
  // take the client part.
  std::optional<AccountId> service_user;
  std::filesystem::path service_pipe_folder;
};

// `/run/quorvel/protected/quorvel-net`.
std::filesystem::path default_net_pipe();
// `/run/quorvel/network`.
std::filesystem::path default_service_pipe_folder();

// Completes when the run is to stop.
using StopSignal = std::function<boost::asio::awaitable<void>()>;

// What the run works with; each outlives the run.
struct NetServerRun {
  CallerSessions& sessions;
  base::Clock& clock;
  // Owns the connections' tasks, which the run does not wait for.
  base::StopSource& connections;
  // Called once serving has begun (the service manager hears that the server is ready).
  std::function<void()> on_serving;
  // Where the authorities an earlier run added are taken out before the pipe opens; none
  // leaves the store alone.
  const AuthorityStore* authorities = nullptr;
};

// Runs the server until `stop` completes. Fails with the error of making the service's pipe
// folder (context MAKING_SERVICE_FOLDER) or of opening the pipe (NetPipeListener::open); a
// failure to remove the authorities an earlier run added is a warning only.
boost::asio::awaitable<base::Result<void>> run_net_server(NetServerOptions options, StopSignal stop,
                                                          NetServerRun run);

} // namespace quorvel::net
