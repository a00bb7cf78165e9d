#pragma once
// One message handed to a mail server over SMTP with libcurl. The call blocks until the server
// took the message or refused it, so callers run it on a pool of blocking work.

#include "quorvel/base/error.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel::control::detail {

struct SmtpTransfer {
  // From `smtp_url`.
  std::string url;
  // No login when empty.
  std::string user;
  std::string password;
  // Bare addresses, for the envelope.
  std::string sender;
  std::string recipient;
  // As `write_mail_message` writes it.
  std::string message;
  // The PEM bundle of the authorities that the server's certificate must chain to.
  std::filesystem::path roots;
  // The library's own limit for connecting and for each answer of the server.
  std::chrono::seconds step_limit{30};
};

// "smtps://HOST:PORT" on IMPLICIT_TLS_PORT, else "smtp://HOST:PORT", on which STARTTLS is then
// required. Fails with kind InvalidInput and MAIL_HOST_NOT_A_NAME when `host` is neither a
// domain name nor an IP address.
base::Result<std::string> smtp_url(std::string_view host, std::uint16_t port);

// Sends the message. Stops soon after `abandon` becomes true (MAIL_SENDING_ABANDONED, kind
// Cancelled). Fails with the library's error text, kind TimedOut past its own limit, else kind
// Io, or `CURL_NOT_STARTED` of curl_easy.h.
base::Result<void> transfer_over_smtp(const SmtpTransfer& transfer,
                                      const std::atomic<bool>& abandon);

} // namespace quorvel::control::detail
