#pragma once
// HTTP requests over libcurl: one request, one answer, redirects never followed (the answer
// says where one points, and the caller decides). The call blocks until the answer is in or the
// request failed, so callers run it on the program's pool of blocking work
// (`base::run_blocking`). Failures are those of transfer_failure.h.

#include "quorvel/base/error.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::web {

enum class HttpMethod { Get, Head, Post };
// The schemes a request's URL may have.
enum class HttpSchemes { HttpsOnly, HttpAndHttps };

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  // Sent as "name: value" lines, in this order, besides the library's own.
  HttpHeaders headers;
  // The body of a POST; nothing else sends one.
  std::string body;
  // None sent when empty.
  std::string user_agent;
  HttpSchemes schemes = HttpSchemes::HttpsOnly;
  // The PEM bundle of the only authorities the server's certificate may chain to; none: the
  // system's.
  std::optional<std::filesystem::path> roots;
  // Fixed addresses of the URL's host, "host:port:address" (an IPv6 address in brackets), so
  // that no name is looked up; empty: the system's lookup.
  std::vector<std::string> resolve;
  // The TLS key-exchange groups offered, colon-separated ("X25519MLKEM768:X25519"); empty: the
  // TLS library's defaults, which do not hold the groups of providers.
  std::string tls_groups;
  // For the whole request, answer included; past it the request fails with kind TimedOut.
  std::chrono::milliseconds time_limit{30'000};
  // The longest answer body taken whole; a longer one fails the request.
  std::size_t max_body = 1 << 20;
  // The request stops soon after this becomes true (kind Cancelled); null: never. Must outlive
  // the call.
  const std::atomic<bool>* abandon = nullptr;
};

struct HttpResponse {
  std::uint16_t status = 0;
  // The status line's reason phrase; empty when the server sent none (HTTP/2).
  std::string reason;
  // Of the last response (after a 100 Continue), trimmed, in the order received.
  HttpHeaders headers;
  std::string body;
  // Where a redirect points, as the library resolved it against the URL; none when the answer
  // is no redirect.
  std::optional<std::string> redirect_url;

  // The first value of the header `name` (case-insensitive); empty when absent.
  std::string header(std::string_view name) const;
};

// Sends `request` and reads its answer, whatever its status. Fails as transfer_failure.h
// says, the reason telling whether the answer had begun.
base::Result<HttpResponse> http_request(const HttpRequest& request);

} // namespace quorvel::web
