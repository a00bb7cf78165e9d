/*
 * Answers an admin's request to change network settings. `answer_change_settings` checks the
 * caller and the ranges, then applies each group of settings that the request names, one after
 * another, and replies with what the store then holds. The groups are written separately, so if a
 * later one fails, those before it stay changed. Each helper takes its arguments by value, runs
 * its store work as a job, and logs only after that job succeeded.
 */
#include "quorvel/control/networks/settings_requests.h"

#include "server/admin_support.h"

#include "quorvel/control/networks/store/network_changes.h"
#include "quorvel/control/networks/store/reports_setting.h"
#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/server/recorded_changes.h"

#include "quorvel/base/saturating.h"

#include <fmt/format.h>

#include <utility>
#include <variant>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;

using Answer = base::Result<proto::ControlReply>;

// Any channel other than `Stable` reads as "dev". The word goes into both the recorded change and
// the log.
std::string_view channel_word(proto::UpdateChannel channel) {
  return channel == proto::UpdateChannel::Stable ? "stable" : "dev";
}

// Tests whether a value was sent, not what it is: an age limit of 0 counts as a change, since it
// turns the limit off.
bool changes_base_settings(const proto::SettingsChange& change) {
  return change.approve_devices || change.max_device_age_secs || change.reports ||
         change.reports_log;
}

// Refuses an age limit under which the caller itself would lose its access now.
asio::awaitable<base::Result<void>>
check_device_age_limit(SettingsRequestParts parts, DeviceRow caller, std::uint64_t limit_secs) {
  // A limit of 0 does not get here; `change_base_settings` lets it through without this check.
  if (limit_secs < MIN_DEVICE_AGE_SECS) {
    co_return std::unexpected(
        refusal(proto::ControlErrorCode::Invalid, std::string(DEVICE_AGE_TOO_SHORT)));
  }
  auto read = [id = caller.device.id](Store& store) {
    return get_device_age_start_ms(store, id);
  };
  base::Result<std::int64_t> start = co_await on_store(parts.store, std::move(read));
  if (!start) {
    co_return std::unexpected(std::move(start.error()));
  }
  // With a start of 1,000,000 ms and a limit of 3,600 s, access ends at 4,600,000 ms. A very large
  // limit stops at the largest value instead of wrapping round to a time in the past, which would
  // refuse it wrongly. A negative start counts as 0.
  const std::uint64_t ends_ms =
      base::saturating_add(static_cast<std::uint64_t>(std::max<std::int64_t>(*start, 0)),
                           base::saturating_mul(limit_secs, std::uint64_t{1000}));
  // The end itself is too late: in that example the limit passes at 4,599,999 ms and is refused at
  // 4,600,000 ms.
  if (now_ms(parts.clock) >= ends_ms) {
    co_return std::unexpected(
        refusal(proto::ControlErrorCode::Invalid, std::string(OWN_ACCESS_WOULD_END)));
  }
  co_return base::ok();
}

// Writes approval, age limit and reporting together, with one record for all of them. The
// parameters are values because the coroutine is suspended while the store works, and its frame
// has to own them until it resumes.
asio::awaitable<base::Result<void>>
change_base_settings(SettingsRequestParts parts, DeviceRow caller, proto::SettingsChange change) {
  // Zero means no limit, under which the caller cannot lose access, so only other values are
  // checked. The check comes before any write.
  if (change.max_device_age_secs && *change.max_device_age_secs != 0) {
    base::Result<void> allowed =
        co_await check_device_age_limit(parts, caller, *change.max_device_age_secs);
    if (!allowed) {
      co_return allowed;
    }
  }
  auto update = [network = caller.network,
                 values = NetworkSettingsChange{change.approve_devices, change.max_device_age_secs,
                                                change.reports, change.reports_log}](Store& store) {
    return update_network_settings(store, network, values);
  };
  // Worded from the settings that the update returns, so the record tells the full state
  // afterwards and not just the fields that were sent.
  auto words = [](const NetworkSettings& settings) {
    return fmt::format(fmt::runtime(SETTINGS_CHANGED), describe_network_settings(settings));
  };
  auto recorded =
      with_one_record(caller.network, caller.device, std::move(update), std::move(words));
  // This is the only group here that goes through the announcing commit, which also takes
  // `parts.live`; map size and channel use `commit_recorded`.
  base::Result<NetworkSettings> settings = co_await commit_recorded_and_announce(
      parts.store, parts.clock, parts.identity, parts.live, std::move(recorded));
  if (!settings) {
    co_return std::unexpected(std::move(settings.error()));
  }
  log_change(SETTINGS_CHANGED_LOG, caller, describe_network_settings(*settings));
  co_return base::ok();
}

asio::awaitable<base::Result<void>>
set_keep_activity_days_request(SettingsRequestParts parts, DeviceRow caller, std::uint32_t days) {
  // The store records the change itself, in the transaction that removes what is now too old.
  auto set = [network = caller.network, acting = caller.device, days, now = now_ms(parts.clock),
              signer = control_signer(parts.identity)](Store& store) {
    return set_keep_activity_days(store, network, days, &acting, now, signer.get());
  };
  base::Result<NetworkSettings> settings = co_await on_store(parts.store, std::move(set));
  if (!settings) {
    co_return std::unexpected(std::move(settings.error()));
  }
  log_change(RETENTION_SET_LOG, caller, fmt::format("{}", days));
  co_return base::ok();
}

// Setting the size that is already stored succeeds, but leaves no record and no log line.
asio::awaitable<base::Result<void>> set_map_size_request(SettingsRequestParts parts,
                                                         DeviceRow caller, std::uint32_t size) {
  // Whether the size changed, read in the transaction that sets it.
  auto set = [network = caller.network, size](Store& store) -> base::Result<bool> {
    // Has to be read before `set_map_size`; afterwards the old size is gone and every request
    // would look unchanged.
    base::Result<NetworkSettings> before = get_network_settings(store, network);
    if (!before) {
      return std::move(before.error());
    }
    if (base::Result<NetworkSettings> after = set_map_size(store, network, size); !after) {
      return std::move(after.error());
    }
    return before->map_size != size;
  };
  // No text means there is nothing to record for this change.
  auto words = [size](bool changed) -> std::optional<std::string> {
    if (!changed) {
      return std::nullopt;
    }
    return fmt::format(fmt::runtime(MAP_SIZE_CHANGED), size);
  };
  auto recorded = with_one_record(caller.network, caller.device, std::move(set), std::move(words));
  base::Result<bool> changed =
      co_await commit_recorded(parts.store, parts.clock, parts.identity, std::move(recorded));
  if (!changed) {
    co_return std::unexpected(std::move(changed.error()));
  }
  if (*changed) {
    log_change(MAP_SIZE_SET_LOG, caller, fmt::format("{}", size));
  }
  co_return base::ok();
}

// Follows the same steps as the map size: read the old value, write the new one, and record and
// log only a real difference. Going from stable to stable leaves no trace.
asio::awaitable<base::Result<void>> set_update_channel_request(SettingsRequestParts parts,
                                                               DeviceRow caller,
                                                               proto::UpdateChannel channel) {
  // Whether the channel changed, read in the transaction that sets it.
  auto set = [network = caller.network, channel](Store& store) -> base::Result<bool> {
    base::Result<proto::UpdateChannel> before = get_update_channel(store, network);
    if (!before) {
      return std::move(before.error());
    }
    if (base::Result<void> written = set_update_channel(store, network, channel); !written) {
      return std::move(written.error());
    }
    return *before != channel;
  };
  auto words = [channel](bool changed) -> std::optional<std::string> {
    if (!changed) {
      return std::nullopt;
    }
    return fmt::format(fmt::runtime(CHANNEL_CHANGED), channel_word(channel));
  };
  auto recorded = with_one_record(caller.network, caller.device, std::move(set), std::move(words));
  base::Result<bool> changed =
      co_await commit_recorded(parts.store, parts.clock, parts.identity, std::move(recorded));
  if (!changed) {
    co_return std::unexpected(std::move(changed.error()));
  }
  if (*changed) {
    log_change(CHANNEL_SET_LOG, caller, channel_word(channel));
  }
  co_return base::ok();
}

} // namespace

// One line that serves both the record and the log, such as "new devices need approval, devices do
// not expire, devices do not report their connections".
std::string describe_network_settings(const NetworkSettings& settings) {
  const std::string approval =
      settings.approve_devices ? "new devices need approval" : "new devices need no approval";
  // Zero and negative ages both mean no expiry. Testing for them first also keeps a negative
  // number from being cast to a huge unsigned duration.
  const std::string expiry =
      settings.max_device_age_secs <= 0
          ? "devices do not expire"
          : "devices expire after " +
                describe_duration(static_cast<std::uint64_t>(settings.max_device_age_secs));
  std::string reports = "devices do not report their connections";
  // The log setting is mentioned only while reporting is on; with reporting off it does not show
  // in the text.
  if (settings.reports.on) {
    reports = settings.reports.log ? "devices report their connections, with a log of changes"
                                   : "devices report their connections, without a log of changes";
  }
  return fmt::format("{}, {}, {}", approval, expiry, reports);
}

// Order matters here: first the caller's rights, then the ranges, then the writes. A value out of
// range thus refuses the whole request before anything is stored, even if its other fields are
// fine.
asio::awaitable<Answer> answer_change_settings(SettingsRequestParts parts, crypto::EndpointId peer,
                                               proto::ControlRequest request) {
  base::Result<DeviceRow> caller =
      co_await require_admin_device(parts.store, parts.clock, parts.live, peer);
  if (!caller) {
    co_return std::unexpected(std::move(caller.error()));
  }
  const proto::SettingsChange change =
      std::get<proto::ControlRequest::ChangeSettings>(request.value).change;
  // Zero skips the range test and is passed on to the store; any other value must lie between the
  // two limits, both included.
  if (change.keep_activity_days && *change.keep_activity_days != 0 &&
      (*change.keep_activity_days < MIN_KEEP_ACTIVITY_DAYS ||
       *change.keep_activity_days > MAX_KEEP_ACTIVITY_DAYS)) {
    co_return std::unexpected(
        refusal(proto::ControlErrorCode::Invalid,
                fmt::format(fmt::runtime(KEEP_ACTIVITY_REFUSED), MIN_KEEP_ACTIVITY_DAYS)));
  }
  // Unlike the days above, zero is refused here, so the size is always from 1 to `MAX_MAP_SIZE`.
  if (change.map_size && (*change.map_size == 0 || *change.map_size > MAX_MAP_SIZE)) {
    co_return std::unexpected(refusal(proto::ControlErrorCode::Invalid,
                                      fmt::format(fmt::runtime(MAP_SIZE_REFUSED), MAX_MAP_SIZE)));
  }
  // First among the writes, because it holds the one check that needs the store, the age limit. If
  // that refuses, no other group has been written yet.
  if (changes_base_settings(change)) {
    base::Result<void> changed = co_await change_base_settings(parts, *caller, change);
    if (!changed) {
      co_return std::unexpected(std::move(changed.error()));
    }
  }
  if (change.keep_activity_days) {
    base::Result<void> set =
        co_await set_keep_activity_days_request(parts, *caller, *change.keep_activity_days);
    if (!set) {
      co_return std::unexpected(std::move(set.error()));
    }
  }
  if (change.map_size) {
    base::Result<void> set = co_await set_map_size_request(parts, *caller, *change.map_size);
    if (!set) {
      co_return std::unexpected(std::move(set.error()));
    }
  }
  if (change.update_channel) {
    base::Result<void> set =
        co_await set_update_channel_request(parts, *caller, *change.update_channel);
    if (!set) {
      co_return std::unexpected(std::move(set.error()));
    }
  }
  // Reads back all settings, including those the request did not name, so the reply shows the
  // stored state and not an echo of the request. Both reads are made in one store job.
  auto read = [network = caller->network](
                  Store& store) -> base::Result<std::pair<NetworkSettings, proto::Reports>> {
    base::Result<NetworkSettings> settings = get_network_settings(store, network);
    if (!settings) {
      return std::unexpected(std::move(settings.error()));
    }
    base::Result<proto::Reports> reports = get_reports_setting(store, network);
    if (!reports) {
      return std::unexpected(std::move(reports.error()));
    }
    return std::pair{std::move(*settings), *reports};
  };
  auto stored = co_await on_store(parts.store, std::move(read));
  if (!stored) {
    co_return std::unexpected(std::move(stored.error()));
  }
  const NetworkSettings& settings = stored->first;
  // The reply's age is unsigned, so a stored negative value is sent as 0, which
  // `describe_network_settings` words in the same way as no expiry.
  co_return proto::ControlReply{proto::ControlReply::Settings{
      proto::BasicSettings{
          settings.approve_devices,
          static_cast<std::uint64_t>(std::max<std::int64_t>(settings.max_device_age_secs, 0))},
      settings.keep_activity_days, stored->second, settings.map_size, settings.update_channel}};
}

} // namespace quorvel::control
