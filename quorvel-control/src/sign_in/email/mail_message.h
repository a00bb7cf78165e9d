#pragma once
// A plain-text mail as it goes over SMTP: header fields, an empty line, the body in UTF-8, each
// line ended by CRLF. The mail library adds nothing but the dot-stuffing of the transfer.

#include "sign_in/email/mailbox.h"

#include "quorvel/base/error.h"

#include <chrono>
#include <string>
#include <string_view>

namespace quorvel::control::detail {

struct MailMessage {
  Mailbox from;
  Mailbox to;
  std::string subject;
  // Lines ended by "\n".
  std::string body;
};

// SMTP's limit of a line without its CRLF.
inline constexpr std::size_t MAX_MAIL_LINE_BYTES = 998;

inline constexpr std::string_view MAIL_CONTROL_CHARACTER =
    "the subject or the text holds a control character";
inline constexpr std::string_view MAIL_LINE_TOO_LONG = "a line is longer than {} bytes";

// The message with the Date of `date` and the Message-ID "<`id`@domain of the sender>".
// Fails with kind InvalidInput when the subject holds a control character or the body one
// besides line breaks and tabs, or a line is longer than MAX_MAIL_LINE_BYTES.
base::Result<std::string> write_mail_message(const MailMessage& message,
                                             std::chrono::system_clock::time_point date,
                                             std::string_view id);

} // namespace quorvel::control::detail
