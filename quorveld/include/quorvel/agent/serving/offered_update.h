#pragma once
// The one task that carries an update attempt of this machine: it makes sure an installer
// put the agent where it runs, has the offered release downloaded and verified, hands the
// installer to the update helper, and records the outcome in the update status, the audit
// log and the agent's log. The installer then stops and restarts the agent; a task still
// alive a minute after the hand-off reports that the old version still runs.

#include "quorvel/agent/serving/update_settings.h"
#include "quorvel/agent/serving/update_status.h"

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
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::agent {

class Audit;

inline constexpr std::chrono::seconds UPDATE_RESTART_WAIT{60};
inline constexpr std::string_view UPDATE_NO_INSTALLER = "no installer put this program here";
inline constexpr std::string_view UPDATE_ALREADY_NEWEST = "already the newest version";
// The release's version text and build number.
inline constexpr std::string_view UPDATE_INSTALLING = "installing version {} (build {})";
// The failure with its causes.
inline constexpr std::string_view UPDATE_FAILED = "the update failed: {}";
inline constexpr std::string_view UPDATE_FETCH_NOT_IN_THIS_BUILD =
    "fetching an offered update is not available in this build yet";

// A downloaded installer that is for this system and signed for its channel.
struct VerifiedRelease {
  std::string version;
  std::uint64_t build = 0;
  std::filesystem::path installer;
};
// Nothing in the offer is newer than the running version.
struct NothingNewer {};
using FetchedUpdate = std::variant<NothingNewer, VerifiedRelease>;

// The agent's updater: what the release checks need, its download and its hand-off.
class Updater {
public:
  virtual ~Updater() = default;
  // Present only for a copy that an installer put where it runs.
  virtual std::optional<InstallKind> install_kind() const = 0;
  // Downloads the offered installer into the download folder and checks it.
  virtual boost::asio::awaitable<base::Result<FetchedUpdate>>
  install_offered_update(const proto::ChannelRelease& offer) = 0;
  // Hands the verified installer to the update helper, which runs it.
  virtual boost::asio::awaitable<base::Result<void>>
  hand_off_installer(const VerifiedRelease& release) = 0;
};

// The updater of a serving pass: the settings' install kind and hand-off; the download is not
// in this build yet and fails with `UPDATE_FETCH_NOT_IN_THIS_BUILD`.
std::unique_ptr<Updater> settings_updater(const UpdateSettings& settings);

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
                                                proto::ChannelRelease offer, base::Clock& clock);

} // namespace quorvel::agent
