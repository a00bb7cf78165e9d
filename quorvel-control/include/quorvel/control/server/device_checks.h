#pragma once
// Who is asking, and what the control plane wrote down: the checks that start almost every
// request, the refusals devices see, and the records of the control plane's own activity.
//
// The checks read the caller's device row on the store's strand and add its live state
// (online, reported addresses). They return `base::Result<DeviceRow>` whose error is the
// refusal's `proto::ControlError::to_error()`; the service answering the device reads
// `error.reason<proto::ControlError>()`:
//
//     enrolled  no row: NotEnrolled NOT_ENROLLED_TEXT
//     approved  enrolled, then Pending: PendingApproval PENDING_APPROVAL_TEXT with the name;
//               Expired: Expired ACCESS_EXPIRED_TEXT
//     admin     approved, then a person's device (Client) with the role Admin; a machine is
//               never an admin device: Forbidden ONLY_ADMIN_DEVICES
//
// A store failure reaches a device only as Internal "control plane storage error"; its cause
// is logged as a warning (`to_control_error_passing_refusals`, store_error.h, is the one
// mapping of store failures to refusals).

#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/server/control_server.h"
#include "quorvel/control/store/store_error.h"

#include "quorvel/proto/control_error.h"
#include "quorvel/proto/device.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::control {

inline constexpr std::string_view NOT_ENROLLED_TEXT =
    "this device is not enrolled; join with a key first";
// "{}" is the device's name.
inline constexpr std::string_view PENDING_APPROVAL_TEXT =
    "this device ({}) has no access until an admin approves it";
inline constexpr std::string_view ACCESS_EXPIRED_TEXT =
    "this device's access has expired: sign in on it again, or ask an admin for a new invite";
// Warning when an activity record could not be written; "{}" is the error.
inline constexpr std::string_view WRITING_AUDIT_LOG_FAILED = "writing the audit log: {}";
// Warning when the relays could not be read for a check; "{}" is the error.
inline constexpr std::string_view READING_RELAYS_FAILED = "reading relays: {}";

// The refusal of a caller whose rate limit is used up: Busy TOO_MANY_REQUESTS.
proto::ControlError too_many_requests_error();

// Whether `id` is an enrolled device; a store failure counts as not enrolled.
boost::asio::awaitable<bool> is_enrolled_endpoint(ServedStore store, base::Clock& clock,
                                                  crypto::EndpointId id);
// The same as the class of a connection's limits.
boost::asio::awaitable<Caller> caller_class(ServedStore store, base::Clock& clock,
                                            crypto::EndpointId id);

// Who is on a connection, read once when it is admitted: the class of its limits and what the
// refusal and the log line of an unreadable request name (a store failure reads as a
// stranger).
struct CallerFacts {
  Caller caller = Caller::Stranger;
  std::string name = "not enrolled";
  std::string version = "unknown";
};
boost::asio::awaitable<CallerFacts> read_caller_facts(ServedStore store, base::Clock& clock,
                                                      crypto::EndpointId id);

// The caller's device, refused as the table above says; its live state from `live`.
boost::asio::awaitable<base::Result<DeviceRow>>
require_enrolled_device(ServedStore store, base::Clock& clock, std::shared_ptr<LiveNetwork> live,
                        crypto::EndpointId id);
// The same, for a job already on the store's strand; presence and addresses come from `live`.
base::Result<DeviceRow> require_enrolled_device_locked(Store& store, const LiveNetwork& live,
                                                       base::Clock& clock,
                                                       const crypto::EndpointId& id);
// Whether `error` is the NotEnrolled refusal of a lookup above.
bool is_not_enrolled(const base::Error& error);
boost::asio::awaitable<base::Result<DeviceRow>>
require_approved_device(ServedStore store, base::Clock& clock, std::shared_ptr<LiveNetwork> live,
                        crypto::EndpointId id);
boost::asio::awaitable<base::Result<DeviceRow>>
require_admin_device(ServedStore store, base::Clock& clock, std::shared_ptr<LiveNetwork> live,
                     crypto::EndpointId id);

// The checks on a row already read, for services that read the row themselves.
base::Result<DeviceRow> check_approved_device(DeviceRow row);
base::Result<DeviceRow> check_admin_device(DeviceRow row);

// Whether `device` is an admin device: a person's device with the role Admin.
bool is_admin_device(const proto::Device& device);

// `row` with `online` from the presence and, when the device reported addresses, those in
// place of the stored ones. Runs where the row was read, on the store's strand.
void fill_device_live_state_locked(const LiveNetwork& live, DeviceRow& row);
// The same for a device of a list; presence and addresses need no store, so anywhere.
void fill_device_live_state(const LiveNetwork& live, proto::Device& device);

// The text a relay check answers when the relays cannot be read: the failure is logged as
// READING_RELAYS_FAILED and "control plane storage error" is given.
std::string warn_and_drop_store_error(const base::Error& error);

// Appends the control plane's record `text` to `network`'s activity at `clock`'s time, naming
// `acting` when a device asked for the change and signed with the key of `identity` once the
// node is bound. One transaction on the store's strand. Fails as `append_control_activity_tx`.
// For a record that stands alone (a note, a console's steps); the record of a change of the
// store is written in the change's transaction (recorded_changes.h).
boost::asio::awaitable<base::Result<void>>
record_control_activity(ServedStore store, base::Clock& clock,
                        const SetOnce<ControlIdentity>& identity, std::string network,
                        std::optional<proto::Device> acting, std::string text);
// The same; a failure is logged as WRITING_AUDIT_LOG_FAILED and the request goes on.
boost::asio::awaitable<void>
record_control_activity_or_warn(ServedStore store, base::Clock& clock,
                                const SetOnce<ControlIdentity>& identity, std::string network,
                                std::optional<proto::Device> acting, std::string text);

// A short wording of a duration: "119s" below two minutes, "2m" below two hours, "47h" below
// two days, else "2d" (whole units, rounded down).
std::string describe_duration(std::uint64_t seconds);

} // namespace quorvel::control
