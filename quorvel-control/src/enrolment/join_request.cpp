/*
 * Answers a device's request to join a network with a key. The request first has to pass a rate
 * limit, chosen by whether the device is enrolled or at least holds a usable key. The enrolment
 * then runs as one recorded job on the store, and the reply combines the stored row with live
 * presence, addresses and relays.
 */
#include "quorvel/control/enrolment/join_request.h"

#include "program/control_log.h"

#include "quorvel/control/devices/device_view.h"
#include "quorvel/control/enrolment/enrolment.h"
#include "quorvel/control/people/store/join_keys.h"
#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/server/recorded_changes.h"
#include "quorvel/control/store/store.h"

#include "quorvel/base/runtime.h"

#include <fmt/format.h>

#include <utility>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;

std::string_view kind_word(proto::DeviceKind kind) {
  return kind == proto::DeviceKind::Agent ? "agent" : "client";
}

} // namespace

std::string_view enrolled_kind_text(const proto::Device& device) {
  // The agent kind is tested first, so an agent is called a machine even when its role is admin.
  if (device.kind == proto::DeviceKind::Agent) {
    return A_MACHINE;
  }
  return device.role == proto::MemberRole::Admin ? AN_ADMIN_CLIENT : A_CLIENT;
}

std::string join_activity_text(const DeviceRow& row) {
  const proto::Device& device = row.device;
  // A device without a person is described by its hostname instead, next to the name it was given.
  if (device.user) {
    return fmt::format(fmt::runtime(ENROLLED_WITH_INVITE), *device.user, device.name,
                       enrolled_kind_text(device));
  }
  return fmt::format(fmt::runtime(JOINED_AS), device.name, enrolled_kind_text(device),
                     device.info.hostname);
}

asio::awaitable<base::Result<proto::ControlReply>>
joined_answer(ServedStore store, std::shared_ptr<LiveNetwork> live, DeviceRow row) {
  // The relays are looked up while row.network is still intact; the reply below moves it away.
  base::Result<DeviceRelays> relays = co_await relays_for_device(std::move(store), row.network);
  if (!relays) {
    co_return relays.error();
  }
  row.device.online = live->presence.is_online(row.device.id);
  // Without live addresses the device keeps those that came with its row.
  if (auto addrs = live->addrs.get(row.device.id)) {
    row.device.addrs = std::move(*addrs);
  }
  co_return proto::ControlReply{
      proto::ControlReply::Joined{std::move(row.network), std::move(row.device),
                                  std::move(relays->relays), std::move(relays->fallback)}};
}

asio::awaitable<base::Result<proto::ControlReply>>
answer_join(JoinRequestParts parts, crypto::EndpointId peer, proto::ControlRequest request) {
  auto join = std::get<proto::ControlRequest::Join>(std::move(request.value));
  const bool enrolled = co_await is_enrolled_endpoint(parts.store, parts.clock, peer);
  Limiter* limiter = &parts.limits.joins;
  if (!enrolled) {
    // The key is copied here because the enrolment job below still needs the original. This check
    // only picks the limiter; enrol_with_join_key looks the key up again inside its transaction.
    auto usable = [store = parts.store.store, key = join.key, now_ms = parts.clock.unix_time_ms()] {
      return is_join_key_usable(*store, key, now_ms);
    };
    if (co_await base::run_blocking(parts.store.strand, std::move(usable))) {
      limiter = &parts.limits.ticketed_joins;
    }
  }
  // The token is taken before the enrolment, so a caller over the limit causes no write.
  if (!take_rate_token(*limiter, rate_key(peer), enrolled ? Caller::Enrolled : Caller::Stranger,
                       parts.clock.now())) {
    co_return too_many_requests_error().to_error();
  }

  // The enrolment, its record and the announcement of its network are one job, which goes on
  // to its end when the device drops the connection meanwhile.
  auto enrol = [key = std::move(join.key), peer = peer, info = std::move(join.info),
                now_ms = parts.clock.unix_time_ms()](
                   Store& store, ControlActivities& noted) -> base::Result<DeviceRow> {
    base::Result<DeviceRow> row = enrol_with_join_key(store, key, peer, info, now_ms);
    if (!row) {
      return row;
    }
    base::Result<bool> has_signed = has_signed_rules(store, row->network);
    if (!has_signed) {
      return std::move(has_signed.error());
    }
    std::string text = join_activity_text(*row);
    // The remark about waiting is added only without signed rules; in a network that has them, a
    // pending device is noted without it.
    if (!*has_signed && row->device.status == proto::DeviceStatus::Pending) {
      text += IT_WAITS_FOR_APPROVAL;
    }
    // The activity is handed over only once the enrolment has succeeded, so a refused join leaves
    // no entry.
    noted.push_back({row->network, row->device, std::move(text)});
    return row;
  };
  base::Result<DeviceRow> row = co_await commit_recorded_and_announce(
      parts.store, parts.clock, parts.identity, parts.live, std::move(enrol));
  if (!row) {
    co_return store_error_to_control_error(row.error()).to_error();
  }
  control_logger()
      .with("device", row->device.name)
      .with("kind", kind_word(row->device.kind))
      .with("network", row->network)
      .info(DEVICE_ENROLLED);
  co_return co_await joined_answer(parts.store, parts.live, std::move(*row));
}

} // namespace quorvel::control
