#pragma once
// The run of the network server:
//
//   make the network service's pipe folder -> load the journal -> undo what an earlier run
//   left behind (the kill switch kept) -> open the pipe -> the owner of the system's settings
//   on its thread "settings" -> serve callers until the stop signal or the thread's end
//   -> `Stop` to the owner, which takes the adapter down and undoes its changes (the kill
//   switch kept) -> the thread's result is the run's
//
// The pipe opens only after the undo, so no caller reaches a server that is still clearing
// up.

#include "quorvel/net/network/authorities/authority_removal.h"
#include "quorvel/net/network/callers/connection/caller_connection.h"
#include "quorvel/net/network/owner/net_system.h"
#include "quorvel/net/network/owner/owner_state.h"
#include "quorvel/net/network/server/caller_accounts.h"
#include "quorvel/net/network/server/caller_sessions.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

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
  // The owner's inbox, which the connections' tasks also send to, so it outlives them.
  OwnerInbox& inbox;
  NetSystem& system;
  SystemApplier& applier;
  PacketPumps& pumps;
  // Where the client's packets go, made once the owner's shared state exists.
  std::function<std::unique_ptr<CallerPackets>(std::shared_ptr<SharedAdapterState>)> client_packets;
  base::Clock& clock;
  // Waits for the end of the owner's thread, off the runtime's workers.
  boost::asio::thread_pool& blocking;
  // Owns the connections' tasks, which the run does not wait for.
  base::StopSource& connections;
  // Called once serving has begun (the service manager hears that the server is ready).
  std::function<void()> on_serving;
  // Where the authorities an earlier run added are taken out before the pipe opens; none
  // leaves the store alone.
  const AuthorityStore* authorities = nullptr;
};

// Runs the server until `stop` completes. Fails with the error of making the service's pipe
// folder (context MAKING_SERVICE_FOLDER), of loading the journal, of opening the pipe
// (NetPipeListener::open), with OWNER_ENDED when the owner's thread ends while the server
// serves, with OWNER_FAILED_IN_UNDO when it ends without a result at the stop, or with the
// error of the owner's last undo. A failure to remove the authorities an earlier run added is
// a warning only.
boost::asio::awaitable<base::Result<void>> run_net_server(NetServerOptions options, StopSignal stop,
                                                          NetServerRun run);

} // namespace quorvel::net
