/*
 * Words the refusal of a request that cannot be decoded, and turns control errors into general
 * ones. name_unreadable_request reads just enough of the body to name the request's kind, and
 * refuse_unreadable_request takes such a name and writes the message for the sender.
 * ControlError::to_error then maps the code to an ErrorKind.
 */
#include "quorvel/proto/control_error.h"

#include <fmt/format.h>

#include <limits>

namespace quorvel::proto {

namespace {

base::ErrorKind kind_of(ControlErrorCode code) {
  switch (code) {
  case ControlErrorCode::UnsupportedVersion:
    return base::ErrorKind::Unsupported;
  case ControlErrorCode::NotEnrolled:
  case ControlErrorCode::Forbidden:
  case ControlErrorCode::PendingApproval:
    return base::ErrorKind::PermissionDenied;
  case ControlErrorCode::InvalidKey:
  case ControlErrorCode::Invalid:
  case ControlErrorCode::WrongCode:
    return base::ErrorKind::InvalidInput;
  case ControlErrorCode::NotFound:
    return base::ErrorKind::NotFound;
  case ControlErrorCode::Expired:
    return base::ErrorKind::TimedOut;
  case ControlErrorCode::Busy:
    return base::ErrorKind::Busy;
  case ControlErrorCode::Internal:
    // Internal leaves the switch and becomes Other, as does a value that matches no case.
    break;
  }
  return base::ErrorKind::Other;
}

// At most this many bytes of a revision are looked at; a longer one makes the body
// unreadable.
constexpr unsigned REVISION_BYTES = 10;

// Steps over one variable-length integer without judging its width: only where it ends
// matters.
bool skip_varint(Reader& reader, unsigned max_bytes) {
  for (unsigned i = 0; i < max_bytes; ++i) {
    auto byte = reader.take_byte("a variable-length integer");
    if (!byte) {
      return false;
    }
    // A clear top bit marks the last byte: 0x80 0x01 ends at its second byte. If max_bytes pass
    // without such a byte, the result is false.
    if ((*byte & 0x80) == 0) {
      return true;
    }
  }
  return false;
}

std::string unknown_kind_name(std::uint64_t index) {
  return fmt::format("#{} (unknown to this version)", index);
}

std::string sender_text(std::optional<std::string_view> sender_version) {
  if (!sender_version) {
    return "this device";
  }
  return fmt::format("Quorvel {} on this device", *sender_version);
}

} // namespace

// Never fails: when the index cannot be reached or read, the result is UNREADABLE_REQUEST_KIND.
std::string name_unreadable_request(base::ByteView body, RequestEnvelope envelope,
                                    std::span<const std::string_view> kind_names) {
  Reader reader(body);
  // In the versioned envelope a revision comes before the kind index and must be stepped over, or
  // it would be taken for the index.
  if (envelope == RequestEnvelope::Versioned) {
    if (!skip_varint(reader, REVISION_BYTES)) {
      return std::string(UNREADABLE_REQUEST_KIND);
    }
  }
  auto index = reader.take_varint<std::uint64_t>(64);
  // Read as 64 bits but limited to 32, so a larger number counts as unreadable, not as an unknown
  // kind.
  if (!index || *index > std::numeric_limits<std::uint32_t>::max()) {
    return std::string(UNREADABLE_REQUEST_KIND);
  }
  if (*index < kind_names.size()) {
    return std::string(kind_names[*index]);
  }
  // With 10 known names, index 12 gives "#12 (unknown to this version)".
  return unknown_kind_name(*index);
}

// Both forms carry UnsupportedVersion; only the advice differs. Without a sender_version the
// sender is called "this device".
ControlError refuse_unreadable_request(UnreadableRequestRefusal form, std::string_view own_version,
                                       std::optional<std::string_view> sender_version,
                                       std::string_view protocol, std::string_view kind) {
  const std::string sender = sender_text(sender_version);
  switch (form) {
  case UnreadableRequestRefusal::SenderIsNewer:
    return {ControlErrorCode::UnsupportedVersion,
            fmt::format("the control plane (Quorvel {}) is older than {} and does not know its {} "
                        "request {}: the control plane needs an update",
                        own_version, sender, protocol, kind)};
  case UnreadableRequestRefusal::CannotRead:
    break;
  }
  return {
      ControlErrorCode::UnsupportedVersion,
      fmt::format("the control plane (Quorvel {}) cannot read the {} request {} from {}: update "
                  "Quorvel on this device (or the control plane, if it is the older one)",
                  own_version, protocol, kind, sender)};
}

base::Error ControlError::to_error() const {
  // Several codes share one ErrorKind, so the ControlError itself is attached as the reason to
  // keep the exact code.
  return base::Error(message, kind_of(code)).with_reason(*this);
}

} // namespace quorvel::proto
