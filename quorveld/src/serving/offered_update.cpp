#include "quorvel/agent/serving/offered_update.h"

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

class SettingsUpdater final : public Updater {
public:
  explicit SettingsUpdater(const UpdateSettings& settings) : settings_(settings) {}

  std::optional<InstallKind> install_kind() const override { return settings_.install_kind; }

  boost::asio::awaitable<base::Result<FetchedUpdate>>
  install_offered_update(const proto::ChannelRelease& /*offer*/) override {
    co_return base::Error(std::string(UPDATE_FETCH_NOT_IN_THIS_BUILD),
                          base::ErrorKind::Unsupported);
  }

  boost::asio::awaitable<base::Result<void>>
  hand_off_installer(const VerifiedRelease& release) override {
    // Named first: g++ 12 destroys a by-value argument made inside a co_await twice.
    auto handing = settings_.install(release.installer);
    co_return co_await std::move(handing);
  }

private:
  UpdateSettings settings_;
};

// Downloads, checks and hands off; the release handed off, or nothing when nothing is newer.
boost::asio::awaitable<base::Result<std::optional<VerifiedRelease>>>
fetch_and_hand_off(Updater& updater, const UpdateRecords& records,
                   const proto::ChannelRelease& offer) {
  if (!updater.install_kind()) {
    co_return base::Error(std::string(UPDATE_NO_INSTALLER), base::ErrorKind::Unsupported);
  }
  auto fetched = co_await updater.install_offered_update(offer);
  if (!fetched) {
    co_return fetched.error();
  }
  if (std::holds_alternative<NothingNewer>(*fetched)) {
    co_return std::nullopt;
  }
  VerifiedRelease release = std::get<VerifiedRelease>(std::move(*fetched));
  set_agent_update_status(*records.status, {UpdateStatus::Installing{}});
  proto::Outcome installing{
      proto::Outcome::Ok{fmt::format(UPDATE_INSTALLING, release.version, release.build)}};
  co_await append_record(records, installing);
  if (auto handed = co_await updater.hand_off_installer(release); !handed) {
    co_return handed.error();
  }
  co_return release;
}

} // namespace

std::unique_ptr<Updater> settings_updater(const UpdateSettings& settings) {
  return std::make_unique<SettingsUpdater>(settings);
}

boost::asio::awaitable<void> run_offered_update(Updater& updater, UpdateRecords records,
                                                proto::ChannelRelease offer, base::Clock& clock) {
  auto handed = co_await fetch_and_hand_off(updater, records, offer);
  if (!handed) {
    const std::string text = fmt::format(UPDATE_FAILED, handed.error().chain_text());
    upgrade_logger().warn("{}", text);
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
