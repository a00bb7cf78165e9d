#pragma once
// What the command services (one-answer requests, Exec, Run, terminals) need of the agent
// that serves them. The agent fills one of these when it starts serving and hands it to every
// request; each hook stands for a part of the agent that the command code does not own.

#include "quorvel/agent/commands/command_account.h"
#include "quorvel/agent/files/file_service.h"

#include "quorvel/proto/endpoint_id.h"
#include "quorvel/proto/permissions.h"
#include "quorvel/proto/run_as_report.h"

#include "quorvel/sys/log_files.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/watch_value.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quorvel::agent {

class Audit;
class Sessions;
class Awake;

struct CommandContext {
  // Set once, outliving every request.
  base::Clock* clock = &base::SystemClock::instance();
  // Where blocking work runs (file facts, logons, waiting for a killed process).
  boost::asio::thread_pool* blocking = nullptr;
  // The agent's state folder; none for an agent without one.
  std::optional<std::filesystem::path> state_dir;
  // The agent's own executable; none when it cannot be found.
  std::optional<std::filesystem::path> own_program;

  // The table of accounts for commands, computed from one snapshot of the run-as inputs; unset
  // means an empty setting (every command runs as the agent's own account).
  std::function<AccountsTable()> accounts_for_commands;
  // Completes once `peer` no longer holds `permission` here; unset never completes.
  std::function<boost::asio::awaitable<void>(proto::EndpointId, proto::Permission)>
      wait_until_permission_revoked;

  // The file requests' shared part; none answers Stat, List and Change with "not available".
  std::shared_ptr<FileService> files;
  // `peer`'s hold of `permission` as it changes while a request runs; unset holds it for good.
  std::function<PeerRight(proto::EndpointId, proto::Permission)> peer_right;

  // The log files that peers may read and empty; unset offers none.
  std::function<std::vector<sys::LogFile>()> readable_log_files;

  std::shared_ptr<Sessions> sessions;
  // None for an agent without an open audit log.
  std::shared_ptr<Audit> audit;
  std::shared_ptr<Awake> awake;
  // The newest report of the accounts check; none until its first pass has ended.
  std::shared_ptr<base::WatchValue<std::optional<proto::Report>>> run_as_report;
};

// The table through the context's hook.
AccountsTable current_accounts_for_commands(const CommandContext& context);

// Completes when `peer` loses `permission` (never, when the context has no hook).
boost::asio::awaitable<void> wait_until_permission_revoked(const CommandContext& context,
                                                           proto::EndpointId peer,
                                                           proto::Permission permission);

} // namespace quorvel::agent
