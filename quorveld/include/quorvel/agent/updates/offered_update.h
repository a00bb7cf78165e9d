#pragma once
// The one task that carries an update attempt of this machine: it makes sure an installer
// put the agent where it runs, has the offered release downloaded and verified, hands the
// installer to the update helper, and records the outcome in the update status, the audit
// log and the agent's log. The installer then stops and restarts the agent; a task still
// alive a minute after the hand-off reports that the old version still runs.

#include "quorvel/agent/updates/fetch_update.h"
#include "quorvel/agent/updates/update_settings.h"
#include "quorvel/agent/updates/update_status.h"

#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/proto/endpoint_id.h"
#include "quorvel/proto/update_messages.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace quorvel::agent {

class Audit;

inline constexpr std::chrono::seconds UPDATE_RESTART_WAIT{60};
inline constexpr std::string_view UPDATE_NO_INSTALLER = "no installer put this program here";
inline constexpr std::string_view UPDATE_ALREADY_NEWEST = "already the newest version";
// The release's version text and build number.
inline constexpr std::string_view UPDATE_INSTALLING = "installing version {} (build {})";
// The log line of a failed attempt; "{}" is the failure with its causes.
inline constexpr std::string_view UPDATE_FAILED = "the update failed: {}";
// The agent's updater: its install kind, the offer's download and the hand-off.
class Updater {
public:
  virtual ~Updater() = default;
  // Present only for a copy that an installer put where it runs.
  virtual std::optional<InstallKind> install_kind() const = 0;
  // Asks for the offered release and downloads its installer when it is newer than this
  // build; none when nothing is newer.
  virtual boost::asio::awaitable<base::Result<std::optional<FetchedRelease>>> fetch() = 0;
  // Hands the downloaded installer to the update helper, which runs it.
  virtual boost::asio::awaitable<base::Result<void>>
  hand_off_installer(const FetchedRelease& release) = 0;
};

// The updater of a pass in a network: fetches from the control plane `control` through
// `node`, shows the download in `status` and hands off with `settings.install`.
std::unique_ptr<Updater> network_updater(mesh::MeshNode node, mesh::ControlPlaneAddress control,
                                         UpdateSettings settings,
                                         std::shared_ptr<SharedUpdateStatus> status);

// What the task records its outcome in. The audit records are appended on `blocking`, since
// an append waits for the disk.
struct UpdateRecords {
  std::shared_ptr<SharedUpdateStatus> status;
  std::shared_ptr<Audit> audit;
  // The peer that asked for the update, for the audit records.
  std::optional<proto::EndpointId> peer;
  boost::asio::any_io_executor blocking;
};

// The task's body; ends by itself, its outcome is in the records and the log (target
// `quorveld::upgrade`). Waits UPDATE_RESTART_WAIT on `clock` after a hand-off that worked.
// `updater` and `clock` must outlive the task.
boost::asio::awaitable<void> run_offered_update(Updater& updater, UpdateRecords records,
                                                base::Clock& clock);

} // namespace quorvel::agent
