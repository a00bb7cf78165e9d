#include "sign_in/email/smtp_transfer.h"

#include "curl/curl_easy.h"
#include "sign_in/email/mailbox.h"

#include "quorvel/control/networks/store/networks.h"
#include "quorvel/control/sign_in/email/sign_in_mail.h"

#include "quorvel/base/ip_address.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

namespace quorvel::control::detail {
namespace {

struct Upload {
  std::string_view rest;
};

std::size_t read_message(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const std::size_t bytes = std::min(size * count, upload->rest.size());
  std::copy_n(upload->rest.data(), bytes, buffer);
  upload->rest.remove_prefix(bytes);
  return bytes;
}

} // namespace

base::Result<std::string> smtp_url(std::string_view host, std::uint16_t port) {
  std::string authority;
  if (auto ip = base::IpAddress::parse(host); ip) {
    authority = ip->is_v6() ? fmt::format("[{}]", host) : std::string(host);
  } else if (is_domain_name(host)) {
    authority = std::string(host);
  } else {
    return base::Error(fmt::format(fmt::runtime(MAIL_HOST_NOT_A_NAME), control::quoted(host)),
                       base::ErrorKind::InvalidInput);
  }
  return fmt::format("{}://{}:{}", port == IMPLICIT_TLS_PORT ? "smtps" : "smtp", authority, port);
}

base::Result<void> transfer_over_smtp(const SmtpTransfer& transfer,
                                      const std::atomic<bool>& abandon) {
  auto easy = CurlEasy::start(transfer.roots, abandon);
  if (!easy) {
    return std::move(easy.error());
  }
  CURL* c = easy->get();
  Upload upload{transfer.message};
  CurlList recipients = append_to(CurlList(), fmt::format("<{}>", transfer.recipient));
  const std::string sender = fmt::format("<{}>", transfer.sender);
  const long step_limit = static_cast<long>(transfer.step_limit.count());

  curl_easy_setopt(c, CURLOPT_URL, transfer.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // TLS or nothing: a server that offers no STARTTLS ends the transfer before the login.
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, step_limit);
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, step_limit);
  if (!transfer.user.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, transfer.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, transfer.password.c_str());
  }
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, sender.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, &read_message);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(transfer.message.size()));

  base::Result<void> sent = easy->perform();
  if (!sent && sent.error().is(base::ErrorKind::Cancelled)) {
    return base::Error(std::string(MAIL_SENDING_ABANDONED), base::ErrorKind::Cancelled);
  }
  return sent;
}

} // namespace quorvel::control::detail
