#pragma once
// Enrolment with a join key, the `Join` kind of control request:
//
//     enrolled? -> limiter (device: joins; stranger: ticketed_joins for a usable key, else
//       joins) -> token (Busy TOO_MANY_REQUESTS) -> enrol (the store's refusals) -> activity
//       record -> announce -> relays -> Joined
//
// Strangers with usable keys and strangers with wrong ones draw on separate shared buckets, so
// guessing keys does not keep invited devices out. Nothing after the enrolment undoes it.

#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/server/control_call.h"
#include "quorvel/control/server/control_server.h"

#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace quorvel::control {

// The info event of each enrolment.
inline constexpr std::string_view DEVICE_ENROLLED = "device enrolled";

// The activity records of an enrolment: a person's device, "{}" the person's address, the
// device's name and the kind; a device of nobody, "{}" its name, the kind and its host name.
inline constexpr std::string_view ENROLLED_WITH_INVITE = "{} enrolled {} as {} with an invite";
inline constexpr std::string_view JOINED_AS = "{} joined as {} ({})";
// Ends the record of a device that waits for an admin, in a network without signed rules.
inline constexpr std::string_view IT_WAITS_FOR_APPROVAL = "; it waits for approval";
inline constexpr std::string_view A_MACHINE = "a machine";
inline constexpr std::string_view AN_ADMIN_CLIENT = "an admin client";
inline constexpr std::string_view A_CLIENT = "a client";

// How an activity record names what a device was enrolled as.
std::string_view enrolled_kind_text(const proto::Device& device);

// The record of `row`'s enrolment with a join key, without the approval ending.
std::string join_activity_text(const DeviceRow& row);

// The parts of the running control plane that enrolments with a join key use.
struct JoinRequestParts {
  ServedStore store;
  base::Clock& clock;
  std::shared_ptr<LiveNetwork> live;
  Limits& limits;
  SetOnce<ControlIdentity>& identity;
};

// Serves `Join` for the caller.
boost::asio::awaitable<base::Result<proto::ControlReply>>
answer_join(JoinRequestParts parts, crypto::EndpointId peer, proto::ControlRequest request);

// The `Joined` answer for `row`, enrolled just now: its live state from `live` and its
// network's relays (whose failure is the answer; the enrolment stands).
boost::asio::awaitable<base::Result<proto::ControlReply>>
joined_answer(ServedStore store, std::shared_ptr<LiveNetwork> live, DeviceRow row);

} // namespace quorvel::control
