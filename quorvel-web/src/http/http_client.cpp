/*
 * Turns an `HttpRequest` into options on a libcurl handle, runs it and collects the answer through
 * callbacks. Both entry points meet in `perform_request`: `http_request` with a handle that dies
 * on return, `HttpClient::send` with one from a mutex-guarded idle list. During the transfer
 * `on_header` and `on_body` fill one `Receiving`, and its flags later decide which error is
 * reported. Status and redirect target are asked of the handle afterwards. The lock is held only
 * to take or put back a handle, never while a request runs.
 */
#include "quorvel/web/http/http_client.h"

#include "transfer/curl_transfer.h"

#include "quorvel/base/ascii_text.h"

#include <algorithm>

namespace quorvel::web {
namespace {

// What the callbacks gather during one transfer. `has_status_line` is never cleared, so a failure
// after an interim 100 Continue also counts as an answer begun.
struct Receiving {
  HttpResponse response;
  std::size_t max_body = 0;
  bool too_large = false;
  bool has_status_line = false;
};

// The library hands over the body in pieces. With a limit of 64 and 60 bytes held, a piece of 4 is
// appended; a piece of 5 sets `too_large` and nothing of it is kept.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* receiving = static_cast<Receiving*>(user);
  const std::size_t bytes = size * count;
  // A body of exactly the limit is taken whole.
  if (receiving->response.body.size() + bytes > receiving->max_body) {
    receiving->too_large = true;
    // Any count other than `bytes` makes the library fail with a write error, so `perform_request`
    // reads `too_large` to name the true cause.
    return 0; // ends the transfer
  }
  receiving->response.body.append(data, bytes);
  return bytes;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// Called once per header line, line end included. The blank line that closes the headers has no
// colon and is passed over.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* receiving = static_cast<Receiving*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or a 100 Continue): its headers replace the last.
    receiving->has_status_line = true;
    receiving->response.headers.clear();
    // "HTTP/1.1 404 Not Found": the reason follows the second space.
    std::size_t first = line.find(' ');
    // Without a first space the search is skipped, since npos + 1 would wrap to 0. In "HTTP/1.1
    // 404 Not Found" the spaces are at 8 and 12, so the reason starts at 13.
    std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    std::string_view reason =
        second == std::string_view::npos ? std::string_view() : line.substr(second + 1);
    while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) {
      reason.remove_suffix(1);
    }
    receiving->response.reason = std::string(reason);
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    receiving->response.headers.emplace_back(trimmed(line.substr(0, colon)),
                                             trimmed(line.substr(colon + 1)));
  }
  return size * count;
}

CURLcode on_tls_context(CURL*, void* context, void* user) {
  const auto* setup = static_cast<const TlsSetup*>(user);
  return (*setup)(static_cast<ssl_ctx_st*>(context)) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

// Declared ahead because both senders use it; the body stands in the reopened unnamed namespace
// below.
base::Result<HttpResponse> perform_request(detail::CurlTransfer& transfer,
                                           const HttpRequest& request);

} // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (base::ascii_equal_ignoring_case(key, name)) {
      return value;
    }
  }
  return {};
}

base::Result<HttpResponse> http_request(const HttpRequest& request) {
  auto transfer = detail::CurlTransfer::start(request.roots, request.abandon);
  if (!transfer) {
    return std::move(transfer.error());
  }
  return perform_request(*transfer, request);
}

std::string HttpResponse::status_text() const {
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason;
}

std::string pinned_address(std::string_view host, std::uint16_t port,
                           const base::IpAddress& address) {
  // The colons of an IPv6 address would run into those that separate the fields, hence the
  // brackets.
  const std::string ip = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return std::string(host) + ":" + std::to_string(port) + ":" + ip;
}

// `since` is when the handle's last request ended, not when its connection was opened.
struct HttpClient::Idle {
  std::chrono::steady_clock::time_point since;
  detail::CurlTransfer transfer;
};

HttpClient::HttpClient(std::chrono::seconds idle_lifetime) : idle_lifetime_(idle_lifetime) {}

// Defined here, where `Idle` is complete, as destroying the vector requires.
HttpClient::~HttpClient() = default;

base::Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  const auto now = std::chrono::steady_clock::now();
  std::optional<detail::CurlTransfer> transfer;
  std::vector<Idle> stale;
  {
    std::lock_guard lock(mu_);
    // The oldest stand in front, so the loop can stop at the first one young enough. With a
    // lifetime of 30 s, one idle for exactly 30 s is dropped.
    while (!idle_.empty() && now - idle_.front().since >= idle_lifetime_) {
      stale.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
    }
    if (!idle_.empty()) {
      // The most recently used handle is taken, whatever server it last spoke to; the library
      // opens a new connection when none it keeps fits the URL.
      transfer.emplace(std::move(idle_.back().transfer));
      idle_.pop_back();
    }
  }
  stale.clear(); // closes their connections outside the lock
  if (transfer) {
    transfer->reuse(request.roots, request.abandon);
  } else {
    auto started = detail::CurlTransfer::start(request.roots, request.abandon);
    if (!started) {
      return std::move(started.error());
    }
    transfer.emplace(std::move(*started));
  }
  // The library also closes a cached connection idle this long rather than reuse it.
  curl_easy_setopt(transfer->get(), CURLOPT_MAXAGE_CONN, static_cast<long>(idle_lifetime_.count()));
  base::Result<HttpResponse> response = perform_request(*transfer, request);
  // The handle goes back after a failed request too. The time is read under the lock, which keeps
  // the list in order of age. When the list is full, the handle is destroyed on return, after the
  // lock is released.
  std::lock_guard lock(mu_);
  if (idle_.size() < MAX_IDLE) {
    idle_.push_back(Idle{std::chrono::steady_clock::now(), std::move(*transfer)});
  }
  return response;
}

namespace {

base::Result<HttpResponse> perform_request(detail::CurlTransfer& transfer,
                                           const HttpRequest& request) {
  CURL* c = transfer.get();
  // The handle holds pointers to this and to the lists below, which end with this call; `reuse`
  // resets them before the handle runs again.
  Receiving receiving;
  receiving.max_body = request.max_body;
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR,
                   request.schemes == HttpSchemes::HttpsOnly ? "https" : "http,https");
  // Redirects are the caller's to look at.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit.count()));
  if (!request.user_agent.empty()) {
    curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  }
  if (!request.tls_groups.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_EC_CURVES, request.tls_groups.c_str());
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &receiving);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &receiving);
  detail::CurlList pinned;
  for (const std::string& entry : request.resolve) {
    pinned = detail::append_to(std::move(pinned), entry);
  }
  // The library does not copy these lists, so they must live until `perform` returns.
  if (pinned) {
    curl_easy_setopt(c, CURLOPT_RESOLVE, pinned.get());
  }
  detail::CurlList headers;
  for (const auto& [name, value] : request.headers) {
    headers = detail::append_to(std::move(headers), name + ": " + value);
  }
  if (headers) {
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  }
  switch (request.method) {
  // GET is the default of a fresh or reset handle, so nothing of an earlier HEAD or POST remains.
  case HttpMethod::Get:
    break;
  case HttpMethod::Head:
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    break;
  case HttpMethod::Post:
    // This also makes the request a POST. The body is not copied, and the explicit size lets it
    // hold zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    break;
  }

  if (request.tls_setup) {
    // The caller's trusted certificates replace the library's, which are then not loaded.
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &on_tls_context);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &request.tls_setup);
  }

  base::Result<void> done = transfer.perform();
  // Checked before `done`, which in this case holds only the library's write error.
  if (receiving.too_large) {
    return detail::body_too_large_error(request.max_body, receiving.has_status_line);
  }
  if (!done) {
    // `perform` attaches a `TransferFailure` to each of its errors, so the pointer is not null. It
    // cannot know about the status line, which is filled in here.
    TransferFailure failure = *done.error().reason<TransferFailure>();
    failure.answer_started = receiving.has_status_line;
    return std::move(done.error()).with_reason(std::move(failure));
  }
  // The library writes a long through this pointer, so the narrower field cannot be passed
  // directly.
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  receiving.response.status = static_cast<std::uint16_t>(status);
  char* location = nullptr;
  curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
  // The text belongs to the handle and is copied before the handle is reused or closed.
  if (location != nullptr) {
    receiving.response.redirect_url = std::string(location);
  }
  return std::move(receiving.response);
}

} // namespace

} // namespace quorvel::web
