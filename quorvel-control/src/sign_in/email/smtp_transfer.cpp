/*
 * Builds the mail server's URL and passes a finished message to the web library's SMTP transfer.
 * The scheme depends on the port, and an abandoned transfer gets this module's own text.
 */
#include "sign_in/email/smtp_transfer.h"

#include "sign_in/email/mailbox.h"

#include "quorvel/control/sign_in/email/sign_in_mail.h"

#include "quorvel/base/escaped_text.h"
#include "quorvel/base/ip_address.h"

#include <fmt/format.h>

namespace quorvel::control::detail {

base::Result<std::string> smtp_url(std::string_view host, std::uint16_t port) {
  std::string authority;
  if (auto ip = base::IpAddress::parse(host); ip) {
    authority = ip->is_v6() ? fmt::format("[{}]", host) : std::string(host);
  } else if (is_domain_name(host)) {
    authority = std::string(host);
  } else {
    return base::Error(fmt::format(fmt::runtime(MAIL_HOST_NOT_A_NAME), base::quoted_text(host)),
                       base::ErrorKind::InvalidInput);
  }
  return fmt::format("{}://{}:{}", port == IMPLICIT_TLS_PORT ? "smtps" : "smtp", authority, port);
}

base::Result<void> transfer_over_smtp(const SmtpTransfer& transfer,
                                      const std::atomic<bool>& abandon) {
  base::Result<void> sent = web::send_over_smtp(transfer, abandon);
  // Other failures pass through with the text and kind they came with.
  if (!sent && sent.error().is(base::ErrorKind::Cancelled)) {
    return base::Error(std::string(MAIL_SENDING_ABANDONED), base::ErrorKind::Cancelled);
  }
  return sent;
}

} // namespace quorvel::control::detail
