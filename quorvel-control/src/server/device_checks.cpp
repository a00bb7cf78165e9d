#include "quorvel/control/server/device_checks.h"

#include "program/control_log.h"
#include "refusals/refusal.h"

#include "quorvel/control/activity/activity.h"
#include "quorvel/control/store/store_error.h"

#include "quorvel/base/runtime.h"

#include <fmt/format.h>

#include <utility>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;

} // namespace

proto::ControlError too_many_requests_error() {
  return {proto::ControlErrorCode::Busy, std::string(proto::TOO_MANY_REQUESTS)};
}

asio::awaitable<bool> is_enrolled_endpoint(ServedStore store, base::Clock& clock,
                                           crypto::EndpointId id) {
  auto read = [shared = store.store, id, now_ms = clock.unix_time_ms()] {
    auto row = get_device(*shared, id, now_ms);
    return row && row->has_value();
  };
  co_return co_await base::run_blocking(store.strand, std::move(read));
}

asio::awaitable<Caller> caller_class(ServedStore store, base::Clock& clock, crypto::EndpointId id) {
  co_return co_await is_enrolled_endpoint(std::move(store), clock, id) ? Caller::Enrolled
                                                                       : Caller::Stranger;
}

asio::awaitable<CallerFacts> read_caller_facts(ServedStore store, base::Clock& clock,
                                               crypto::EndpointId id) {
  auto read = [shared = store.store, id, now_ms = clock.unix_time_ms()] {
    CallerFacts facts;
    auto row = get_device(*shared, id, now_ms);
    if (row && *row) {
      facts.caller = Caller::Enrolled;
      facts.name = (*row)->device.name;
      if (!(*row)->device.info.version.empty()) {
        facts.version = (*row)->device.info.version;
      }
    }
    return facts;
  };
  co_return co_await base::run_blocking(store.strand, std::move(read));
}

base::Result<DeviceRow> require_enrolled_device_locked(Store& store, const LiveNetwork& live,
                                                       base::Clock& clock,
                                                       const crypto::EndpointId& id) {
  auto row = get_device(store, id, clock.unix_time_ms());
  if (!row) {
    return store_error_to_control_error(row.error()).to_error();
  }
  if (!*row) {
    return refusal(proto::ControlErrorCode::NotEnrolled, std::string(NOT_ENROLLED_TEXT));
  }
  fill_device_live_state_locked(live, **row);
  return std::move(**row);
}

bool is_not_enrolled(const base::Error& error) {
  const auto* refusal = error.reason<proto::ControlError>();
  return refusal != nullptr && refusal->code == proto::ControlErrorCode::NotEnrolled;
}

asio::awaitable<base::Result<DeviceRow>> require_enrolled_device(ServedStore store,
                                                                 base::Clock& clock,
                                                                 std::shared_ptr<LiveNetwork> live,
                                                                 crypto::EndpointId id) {
  auto read = [shared = store.store, live = std::move(live), &clock, id]() {
    return require_enrolled_device_locked(*shared, *live, clock, id);
  };
  co_return co_await base::run_blocking(store.strand, std::move(read));
}

base::Result<DeviceRow> check_approved_device(DeviceRow row) {
  switch (row.device.status) {
  case proto::DeviceStatus::Active:
    return row;
  case proto::DeviceStatus::Pending:
    return refusal(proto::ControlErrorCode::PendingApproval,
                   fmt::format(fmt::runtime(PENDING_APPROVAL_TEXT), row.device.name));
  case proto::DeviceStatus::Expired:
    break;
  }
  return refusal(proto::ControlErrorCode::Expired, std::string(ACCESS_EXPIRED_TEXT));
}

bool is_admin_device(const proto::Device& device) {
  return device.kind == proto::DeviceKind::Client && device.role == proto::MemberRole::Admin;
}

base::Result<DeviceRow> check_admin_device(DeviceRow row) {
  auto approved = check_approved_device(std::move(row));
  if (!approved) {
    return approved;
  }
  if (!is_admin_device(approved->device)) {
    return refusal(proto::ControlErrorCode::Forbidden, std::string(proto::ONLY_ADMIN_DEVICES));
  }
  return approved;
}

asio::awaitable<base::Result<DeviceRow>> require_approved_device(ServedStore store,
                                                                 base::Clock& clock,
                                                                 std::shared_ptr<LiveNetwork> live,
                                                                 crypto::EndpointId id) {
  auto row = co_await require_enrolled_device(std::move(store), clock, std::move(live), id);
  if (!row) {
    co_return row;
  }
  co_return check_approved_device(std::move(*row));
}

asio::awaitable<base::Result<DeviceRow>> require_admin_device(ServedStore store, base::Clock& clock,
                                                              std::shared_ptr<LiveNetwork> live,
                                                              crypto::EndpointId id) {
  auto row = co_await require_enrolled_device(std::move(store), clock, std::move(live), id);
  if (!row) {
    co_return row;
  }
  co_return check_admin_device(std::move(*row));
}

void fill_device_live_state_locked(const LiveNetwork& live, DeviceRow& row) {
  fill_device_live_state(live, row.device);
}

void fill_device_live_state(const LiveNetwork& live, proto::Device& device) {
  device.online = live.presence.is_online(device.id);
  if (auto addrs = live.addrs.get(device.id)) {
    device.addrs = std::move(*addrs);
  }
}

std::string warn_and_drop_store_error(const base::Error& error) {
  control_logger().warn(READING_RELAYS_FAILED, error.chain_text());
  return std::string(proto::CONTROL_STORAGE_ERROR);
}

asio::awaitable<base::Result<void>>
record_control_activity(ServedStore store, base::Clock& clock,
                        const SetOnce<ControlIdentity>& identity, std::string network,
                        std::optional<proto::Device> acting, std::string text) {
  auto append = [shared = store.store, signer = control_signer(identity),
                 network = std::move(network), acting = std::move(acting), text = std::move(text),
                 now_ms = clock.unix_time_ms()] {
    return append_control_activity_tx(*shared, network, acting ? &*acting : nullptr, text, now_ms,
                                      signer.get());
  };
  co_return co_await base::run_blocking(store.strand, std::move(append));
}

asio::awaitable<void> record_control_activity_or_warn(ServedStore store, base::Clock& clock,
                                                      const SetOnce<ControlIdentity>& identity,
                                                      std::string network,
                                                      std::optional<proto::Device> acting,
                                                      std::string text) {
  base::Result<void> recorded = co_await record_control_activity(
      std::move(store), clock, identity, std::move(network), std::move(acting), std::move(text));
  if (!recorded) {
    control_logger().warn(WRITING_AUDIT_LOG_FAILED, recorded.error().chain_text());
  }
}

std::string describe_duration(std::uint64_t seconds) {
  if (seconds < 120) {
    return fmt::format("{}s", seconds);
  }
  if (seconds < 7200) {
    return fmt::format("{}m", seconds / 60);
  }
  if (seconds < 172800) {
    return fmt::format("{}h", seconds / 3600);
  }
  return fmt::format("{}d", seconds / 86400);
}

} // namespace quorvel::control
