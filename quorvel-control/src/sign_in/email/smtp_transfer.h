#pragma once
// One message handed to a mail server over SMTP (web's libcurl transfer). The call blocks until
// the server took the message or refused it, so callers run it on a pool of blocking work.

#include "quorvel/web/smtp/smtp_transfer.h"

#include "quorvel/base/error.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::control::detail {

// The URL, the login, the envelope, the message written by `write_mail_message`, the
// authorities and the library's limit of each step.
using web::SmtpTransfer;

// "smtps://HOST:PORT" on IMPLICIT_TLS_PORT, else "smtp://HOST:PORT", on which STARTTLS is then
// required. Fails with kind InvalidInput and MAIL_HOST_NOT_A_NAME when `host` is neither a
// domain name nor an IP address.
base::Result<std::string> smtp_url(std::string_view host, std::uint16_t port);

// Sends the message. Stops soon after `abandon` becomes true (MAIL_SENDING_ABANDONED, kind
// Cancelled). Fails otherwise as web's transfer_failure.h says.
base::Result<void> transfer_over_smtp(const SmtpTransfer& transfer,
                                      const std::atomic<bool>& abandon);

} // namespace quorvel::control::detail
