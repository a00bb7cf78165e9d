#pragma once
// HTTP requests over libcurl: one request, one answer, redirects never followed (the answer
// says where one points, and the caller decides). The call blocks until the answer is in or the
// request failed, so callers run it on the program's pool of blocking work
// (`base::run_blocking`). Failures are those of transfer_failure.h.
//
// `http_request` opens a connection for its request alone; an `HttpClient` keeps its requests'
// connections open for the next ones to the same server.

#include "quorvel/base/error.h"
#include "quorvel/base/socket_address.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// OpenSSL's context, as the library hands it to `TlsSetup`.
struct ssl_ctx_st;

namespace quorvel::web {

// Gives the TLS context of each new connection the caller's own settings (trusted
// certificates, groups, versions) after the library's; false fails the connection.
using TlsSetup = std::function<bool(ssl_ctx_st*)>;

// The texts of callers that refuse an answer for its status ("404 Not Found") or its length.
inline constexpr std::string_view SERVER_SENDS_INSTEAD = "the server sends {} instead";
inline constexpr std::string_view MORE_THAN_BYTES = "more than {} bytes";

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
  // When set, it alone says whom the server's certificate may chain to: `roots` and the
  // system's authorities are not read.
  TlsSetup tls_setup;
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
  // The status with its reason, "404 Not Found"; the number alone without a reason.
  std::string status_text() const;
};

// The `resolve` entry that pins `host` at `port` to `address` alone.
std::string pinned_address(std::string_view host, std::uint16_t port,
                           const base::IpAddress& address);

// Sends `request` and reads its answer, whatever its status. Fails as transfer_failure.h
// says, the reason telling whether the answer had begun.
base::Result<HttpResponse> http_request(const HttpRequest& request);

namespace detail {
class CurlTransfer;
}

// Requests that reuse each other's connections: a connection to a server stays open after its
// request and the next request to the same server takes it, unless it has been idle for
// `idle_lifetime`. Requests may be sent from several threads at once, each on a connection of
// its own; at most `MAX_IDLE` connections wait.
class HttpClient {
public:
  static constexpr std::size_t MAX_IDLE = 4;

  explicit HttpClient(std::chrono::seconds idle_lifetime);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // As `http_request`.
  base::Result<HttpResponse> send(const HttpRequest& request);

private:
  struct Idle;
  const std::chrono::seconds idle_lifetime_;
  std::mutex mu_;
  // Guarded by mu_: the handles that keep the idle connections, oldest first.
  std::vector<Idle> idle_;
};

} // namespace quorvel::web
