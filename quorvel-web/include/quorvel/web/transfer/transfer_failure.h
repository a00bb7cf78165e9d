#pragma once
// How a transfer over libcurl fails. Every failed transfer, HTTP or mail, carries a
// `TransferFailure` as its error's reason, so that a caller whose texts depend on where it
// stopped can tell; the error's kind and text are the same for every caller:
//
//   the handle could not be made  CURL_NOT_STARTED, kind Other
//   abandoned by the caller       TRANSFER_ABANDONED, kind Cancelled
//   the answer's body too long    "the answer is longer than N bytes", kind InvalidData
//   the library's own failure     its detailed text (else its short one), kind TimedOut past
//                                 the transfer's limit, ConnectionRefused when nothing
//                                 accepted the connection, else Io

#include <string>
#include <string_view>

namespace quorvel::web {

inline constexpr std::string_view CURL_NOT_STARTED = "libcurl could not start a transfer";
inline constexpr std::string_view TRANSFER_ABANDONED = "the transfer was abandoned";

struct TransferFailure {
  enum class Cause { NotStarted, Abandoned, BodyTooLarge, Library };

  Cause cause = Cause::Library;
  // Whether the server's status line had come when the transfer stopped (HTTP only).
  bool answer_started = false;
  // The library's short text for its code (Library only), for callers that report only that.
  std::string summary;

  friend bool operator==(const TransferFailure&, const TransferFailure&) = default;
};

} // namespace quorvel::web
