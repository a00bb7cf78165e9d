#pragma once
// The control plane's refusal, and how it names a request that it cannot read.
//
// Every protocol of the control plane refuses with the same record:
//
//     ControlError      code (ControlErrorCode index), message (string)
//     ControlErrorCode  0 UnsupportedVersion .. 10 WrongCode; an index above 10 fails
//
// The message is one lowercase sentence that the app shows unchanged.
//
// A function that refuses a device returns `base::Result<T>`; its error is the refusal's
// `to_error()`, and the caller that answers the device reads `error.reason<ControlError>()`.
//
// A request that does not decode is answered `UnsupportedVersion`, naming the request by the
// kind index at the front of its body: the kind's name, "#35 (unknown to this version)" for
// an index this version does not have, or "unreadable".

#include "quorvel/proto/codec.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::proto {

enum class ControlErrorCode {
  // A request that the control plane cannot read, or that is newer than it.
  UnsupportedVersion,
  // The asking device is not a device of any network.
  NotEnrolled,
  // The asking device may not do this.
  Forbidden,
  // A join key that does not exist, is spent or has expired.
  InvalidKey,
  // A named device, person, rule or key does not exist.
  NotFound,
  // A request whose values are not acceptable.
  Invalid,
  // The control plane's own failure.
  Internal,
  // The device waits for an admin's approval.
  PendingApproval,
  // The device's access, an e-mail code or an invitation has expired.
  Expired,
  // Too many requests.
  Busy,
  // A wrong e-mail code.
  WrongCode,
};
constexpr std::uint32_t variant_count(ControlErrorCode) {
  return 11;
}

struct ControlError {
  ControlErrorCode code = ControlErrorCode::Internal;
  // One lowercase sentence, shown unchanged.
  std::string message;

  // The general error, with this as its reason and the message as its one layer. Kinds:
  // UnsupportedVersion is Unsupported; NotEnrolled, Forbidden and PendingApproval are
  // PermissionDenied; InvalidKey, Invalid and WrongCode InvalidInput; NotFound NotFound;
  // Expired TimedOut; Busy Busy; Internal Other.
  base::Error to_error() const;

  friend bool operator==(const ControlError&, const ControlError&) = default;
};

// Refusal texts that more than one service of the control plane sends.
inline constexpr std::string_view ONLY_ADMIN_DEVICES = "only admin devices can do this";
inline constexpr std::string_view CONTROL_STORAGE_ERROR = "control plane storage error";
inline constexpr std::string_view TOO_MANY_REQUESTS = "too many requests; try again in a minute";
inline constexpr std::string_view NO_SUCH_DEVICE = "no such device in this network";
inline constexpr std::string_view UNKNOWN_CONNECTION_END =
    "an end this control plane does not know";
// A watch asked for on a protocol's one-question path.
inline constexpr std::string_view WATCH_IS_NOT_A_QUESTION = "a watch is not a question";

// The kind of a request whose body does not even hold a readable kind index.
inline constexpr std::string_view UNREADABLE_REQUEST_KIND = "unreadable";

// Whether a protocol's requests start with the request revision before the kind.
enum class RequestEnvelope { None, Versioned };

// Names the request in `body` for a refusal. With `Versioned`, the leading revision (a
// variable-length integer ending within 10 bytes) is skipped first. The next variable-length
// integer is the kind index: an index into `kind_names` gives that name, a larger one that
// fits 32 bits gives "#{} (unknown to this version)" with the number, and anything else
// gives `UNREADABLE_REQUEST_KIND`.
std::string name_unreadable_request(base::ByteView body, RequestEnvelope envelope,
                                    std::span<const std::string_view> kind_names);

// Which of the two refusals of an unreadable request the control plane sends; comparing the
// sender's version with its own is the control service's business.
enum class UnreadableRequestRefusal {
  // The sender runs a newer version: the control plane needs an update.
  SenderIsNewer,
  // Either side may be the older one.
  CannotRead,
};

// The `UnsupportedVersion` refusal of a request that could not be read. `own_version` is the
// control plane's version text; `sender_version` is the version that the sending device last
// reported, absent when the control plane does not know the device; `protocol` names the
// protocol ("control") and `kind` the request, as `name_unreadable_request` gives it.
ControlError refuse_unreadable_request(UnreadableRequestRefusal form, std::string_view own_version,
                                       std::optional<std::string_view> sender_version,
                                       std::string_view protocol, std::string_view kind);

} // namespace quorvel::proto
