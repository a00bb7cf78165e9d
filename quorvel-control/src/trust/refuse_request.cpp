/*
 * Lets a device turn away another device that is waiting to join a network with signed rules. The
 * work callback looks the entry up, checks the caller's right and removes it in the store. The
 * words callback then turns the returned entry into the text of the recorded change, and both are
 * committed together before the reply is chosen. An empty entry means the network has no signed
 * rules, while a device that is not waiting is an error.
 */
#include "quorvel/control/trust/refuse_request.h"

#include "refusals/refusal.h"

#include "quorvel/control/devices/device_requests.h"
#include "quorvel/control/networks/store/signed_rules.h"
#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/server/recorded_changes.h"
#include "quorvel/control/trust/trust_access.h"
#include "quorvel/control/trust/trust_service.h"

#include "quorvel/proto/control_error.h"

#include "quorvel/base/runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace quorvel::control {
namespace {

// Whether `caller` may refuse `waiting`: a signer of the newest version, or a person's device
// of the same person.
bool may_refuse(const mesh::Known& known, const DeviceRow& caller, const proto::Waiting& waiting) {
  // A signer may refuse every waiting device, whoever owns it, so this test comes before the one
  // on the person.
  if (is_newest_signer(known, caller.device.id)) {
    return true;
  }
  // Both optionals are tested before they are compared, so a device without a user never matches
  // an entry without an email.
  return caller.device.kind == proto::DeviceKind::Client && caller.device.user && waiting.email &&
         *caller.device.user == *waiting.email;
}

// The refusal in one job on the store's strand: the refused device's entry, or none without
// signed rules.
base::Result<std::optional<proto::Waiting>> refuse(Store& store, const DeviceRow& caller,
                                                   const proto::EndpointId& device,
                                                   std::uint64_t now_ms) {
  auto loaded = load_known_rules(store, caller.network);
  if (!loaded) {
    return storage_error(loaded.error());
  }
  if (*loaded == nullptr) {
    return std::optional<proto::Waiting>();
  }
  const mesh::Known& known = **loaded;
  // Access is judged against the newest version before the waiting list is read, so a caller that
  // fails here learns nothing about who is waiting.
  if (auto access = check_device_access(store, caller, known.newest()); !access) {
    return std::move(access.error());
  }
  auto waiting = list_waiting_devices(store, caller.network, &known, now_ms);
  if (!waiting) {
    return storage_error(waiting.error());
  }
  // This copy is the job's result: the recorded text and the log line take the refused device's
  // name and email from it after the store has dropped the request.
  std::optional<proto::Waiting> entry = find_waiting_device(*waiting, device);
  if (!entry) {
    return proto::ControlError{proto::ControlErrorCode::NotFound, std::string(NO_LONGER_WAITING)}
        .to_error();
  }
  if (!may_refuse(known, caller, *entry)) {
    return proto::ControlError{proto::ControlErrorCode::Forbidden,
                               std::string(proto::ONLY_ADMIN_DEVICES)}
        .to_error();
  }
  if (auto refused = refuse_waiting_device(store, device); !refused) {
    return storage_error(refused.error());
  }
  return entry;
}

} // namespace

// Returns a copy, so the result stays valid after the list behind the span is gone. With duplicate
// ids the first entry wins.
std::optional<proto::Waiting> find_waiting_device(std::span<const proto::Waiting> waiting,
                                                  const proto::EndpointId& id) {
  const auto found = std::ranges::find(waiting, id, &proto::Waiting::id);
  if (found == waiting.end()) {
    return std::nullopt;
  }
  return *found;
}

std::string owner_suffix(std::string_view email) {
  return fmt::format(fmt::runtime(DEVICE_APPROVED_OWNER), email);
}

boost::asio::awaitable<base::Result<proto::TrustReply>>
answer_refuse(RefuseRequestParts parts, DeviceRow caller, proto::TrustRequest::Refuse request) {
  // The caller is captured by copy because the record and the log line below still read it. The
  // time is read once here, not when the job gets its turn on the strand.
  auto work = [caller, device = request.device, now_ms = parts.clock.unix_time_ms()](Store& store) {
    return refuse(store, caller, device, now_ms);
  };
  // Without a refused entry there is nothing to tell, so no text is given for the record.
  auto words = [](const std::optional<proto::Waiting>& refused) -> std::optional<std::string> {
    if (!refused) {
      return std::nullopt;
    }
    const std::string owner = refused->email ? owner_suffix(*refused->email) : std::string();
    return fmt::format(fmt::runtime(REFUSED_DEVICE), refused->name, owner);
  };
  auto recorded = with_one_record(caller.network, caller.device, std::move(work), std::move(words));
  base::Result<std::optional<proto::Waiting>> refused = co_await commit_recorded_and_announce(
      parts.store, parts.clock, parts.identity, parts.live, std::move(recorded));
  if (!refused) {
    co_return std::move(refused.error());
  }
  // The outer result holds a value here, so this tests the inner optional: empty means no signed
  // rules, and the device is told so instead of being told it is done.
  if (!*refused) {
    co_return proto::TrustReply{proto::TrustReply::Unsigned{}};
  }
  trust_logger()
      .with("by", caller.device.name)
      .with("device", (*refused)->name)
      .info(DEVICE_REFUSED);
  co_return proto::TrustReply{proto::TrustReply::Done{}};
}

} // namespace quorvel::control
