#pragma once
// One message handed to a mail server over SMTP with libcurl: TLS from the start on an
// "smtps://" URL, else STARTTLS required, so that no login or message ever travels in the
// clear. The call blocks until the server took the message or refused it, so callers run it
// on a pool of blocking work. Failures are those of transfer_failure.h.

#include "quorvel/base/error.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

namespace quorvel::web {

struct SmtpTransfer {
  // "smtps://HOST:PORT" or "smtp://HOST:PORT".
  std::string url;
  // No login when empty.
  std::string user;
  std::string password;
  // Bare addresses, for the envelope.
  std::string sender;
  std::string recipient;
  // The whole message, header and body, with CRLF line ends.
  std::string message;
  // The PEM bundle of the authorities that the server's certificate must chain to.
  std::filesystem::path roots;
  // The library's own limit for connecting and for each answer of the server.
  std::chrono::seconds step_limit{30};
};

// Sends the message; stops soon after `abandon` becomes true, which must outlive the call.
base::Result<void> send_over_smtp(const SmtpTransfer& transfer, const std::atomic<bool>& abandon);

} // namespace quorvel::web
