/*
 * Sends one message to one recipient over SMTP with libcurl, and builds server URLs in the form
 * that libcurl expects. The transfer blocks its calling thread until it ends. Meanwhile libcurl
 * pulls the message piece by piece through one callback and polls the caller's atomic flag through
 * another, so a different thread can stop a transfer under way by setting that flag. The outcome
 * comes back as a result whose error kind tells cancelled, timed out and other failures apart.
 */
#include "email/smtp_transfer.h"

#include "email/mailbox.h"

#include "quorvel/control/networks.h"
#include "quorvel/control/sign_in_mail.h"

#include "quorvel/base/ip_address.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

namespace quorvel::control::detail {
namespace {

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

struct Upload {
  // The part of the message not yet handed over. It is a view, so the message text must stay in
  // place until the transfer ends.
  std::string_view rest;
};

std::size_t read_message(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  // A return of 0 tells libcurl that the message is complete. With a 16384-byte buffer, a message
  // of 20000 bytes goes out as 16384, then 3616, then 0.
  const std::size_t bytes = std::min(size * count, upload->rest.size());
  std::copy_n(upload->rest.data(), bytes, buffer);
  upload->rest.remove_prefix(bytes);
  return bytes;
}

// Called about once a second while the server is silent, and at every step of the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Any non-zero value makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which transfer_over_smtp
  // reports as Cancelled.
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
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
  static std::once_flag once;
  // Global initialisation must come before the first handle and happen once, even when several
  // threads send at the same time.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  CurlPtr curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    return base::Error(std::string(CURL_NOT_STARTED), base::ErrorKind::Other);
  }
  CURL* c = curl.get();
  std::array<char, CURL_ERROR_SIZE> details{};
  Upload upload{transfer.message};
  // The handle keeps pointers to this list, to the upload state and to the error buffer instead of
  // copying them, so they have to live through curl_easy_perform.
  CurlList recipients(curl_slist_append(nullptr, fmt::format("<{}>", transfer.recipient).c_str()),
                      &curl_slist_free_all);
  const std::string sender = fmt::format("<{}>", transfer.sender);
  const std::string roots = transfer.roots.string();
  const long step_limit = static_cast<long>(transfer.step_limit.count());

  curl_easy_setopt(c, CURLOPT_URL, transfer.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // TLS or nothing: a server that offers no STARTTLS ends the transfer before the login.
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(c, CURLOPT_CAINFO, roots.c_str());
  // Keeps libcurl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, step_limit);
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, step_limit);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, details.data());
  // An empty user means a transfer without login; the password is then ignored.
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
  // libcurl calls the progress function only when this option is 0, so the abandon flag would go
  // unread without it.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &abandon);

  const CURLcode code = curl_easy_perform(c);
  if (code == CURLE_OK) {
    return base::ok();
  }
  if (code == CURLE_ABORTED_BY_CALLBACK) {
    return base::Error(std::string(MAIL_SENDING_ABANDONED), base::ErrorKind::Cancelled);
  }
  const std::string text =
      details[0] != '\0' ? std::string(details.data()) : curl_easy_strerror(code);
  return base::Error(text, code == CURLE_OPERATION_TIMEDOUT ? base::ErrorKind::TimedOut
                                                            : base::ErrorKind::Io);
}

} // namespace quorvel::control::detail
