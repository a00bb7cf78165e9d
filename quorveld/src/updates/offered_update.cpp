#include "quorvel/agent/updates/offered_update.h"

#include "quorvel/agent/audit/audit_log.h"

#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"

#include <fmt/format.h>

namespace quorvel::agent {
namespace {

const base::log::Logger& upgrade_logger() {
  static const base::log::Logger logger("quorveld::upgrade");
  return logger;
}

boost::asio::awaitable<void> append_record(const UpdateRecords& records,
                                           const proto::Outcome& outcome) {
  auto append = [audit = records.audit, peer = records.peer, outcome] {
    append_audit_record(*audit, peer, update_audit_event(outcome));
  };
  co_await base::run_blocking(records.blocking, std::move(append));
}

class NetworkUpdater final : public Updater {
public:
  NetworkUpdater(mesh::MeshNode node, mesh::ControlPlaneAddress control, UpdateSettings settings,
                 std::shared_ptr<SharedUpdateStatus> status)
      : node_(std::move(node)), control_(std::move(control)), settings_(std::move(settings)),
        status_(std::move(status)) {}

  std::optional<InstallKind> install_kind() const override { return settings_.install_kind; }

  boost::asio::awaitable<base::Result<std::optional<FetchedRelease>>> fetch() override {
    const InstallKind kind = settings_.install_kind.value_or(InstallKind{});
    FetchSetup setup{node_,           control_,    settings_.updates, settings_.release_key,
                     settings_.build, kind.target, kind.installer,    status_};
    auto fetching = fetch_offered_update(std::move(setup));
    co_return co_await std::move(fetching);
  }

  boost::asio::awaitable<base::Result<void>>
  hand_off_installer(const FetchedRelease& release) override {
    // Named first: g++ 12 destroys a by-value argument made inside a co_await twice.
    auto handing = settings_.install(release.release, release.installer);
    co_return co_await std::move(handing);
  }

private:
  mesh::MeshNode node_;
  mesh::ControlPlaneAddress control_;
  UpdateSettings settings_;
  std::shared_ptr<SharedUpdateStatus> status_;
};

// Downloads, checks and hands off; the release handed off, or nothing when nothing is newer.
boost::asio::awaitable<base::Result<std::optional<FetchedRelease>>>
fetch_and_hand_off(Updater& updater, const UpdateRecords& records) {
  if (!updater.install_kind()) {
    co_return base::Error(std::string(UPDATE_NO_INSTALLER), base::ErrorKind::Unsupported);
  }
  auto fetching = updater.fetch();
  base::Result<std::optional<FetchedRelease>> fetched = co_await std::move(fetching);
  if (!fetched || !*fetched) {
    co_return fetched;
  }
  FetchedRelease release = std::move(**fetched);
  set_agent_update_status(*records.status, {UpdateStatus::Installing{}});
  proto::Outcome installing{proto::Outcome::Ok{fmt::format(
      UPDATE_INSTALLING, release.release.release.version, release.release.release.build)}};
  co_await append_record(records, installing);
  if (auto handed = co_await updater.hand_off_installer(release); !handed) {
    co_return handed.error();
  }
  co_return release;
}

} // namespace

std::unique_ptr<Updater> network_updater(mesh::MeshNode node, mesh::ControlPlaneAddress control,
                                         UpdateSettings settings,
                                         std::shared_ptr<SharedUpdateStatus> status) {
  return std::make_unique<NetworkUpdater>(std::move(node), std::move(control), std::move(settings),
                                          std::move(status));
}

boost::asio::awaitable<void> run_offered_update(Updater& updater, UpdateRecords records,
                                                base::Clock& clock) {
  auto handing = fetch_and_hand_off(updater, records);
  auto handed = co_await std::move(handing);
  if (!handed) {
    const std::string text = handed.error().chain_text();
    upgrade_logger().warn(UPDATE_FAILED, text);
    proto::Outcome failed{proto::Outcome::Failed{text}};
    co_await append_record(records, failed);
    report_update_failure_status(*records.status, handed.error());
    co_return;
  }
  if (!*handed) {
    proto::Outcome newest{proto::Outcome::Ok{std::string(UPDATE_ALREADY_NEWEST)}};
    co_await append_record(records, newest);
    set_agent_update_status(*records.status, {UpdateStatus::Newest{}});
    co_return;
  }
  // The installer normally ends this process before the wait does.
  if (auto waited = co_await clock.wait_for(UPDATE_RESTART_WAIT); !waited) {
    co_return;
  }
  set_agent_update_status(*records.status,
                          {UpdateStatus::Failed{std::string(UPDATE_OLD_VERSION_STILL_RUNS)}});
}

} // namespace quorvel::agent
