#pragma once
// The HTTPS requests of the ACME client, through web's HTTP client. Each call blocks until the
// answer is in, so callers run it on the program's pool of blocking work.

#include "quorvel/web/http/http_client.h"

#include "quorvel/base/error.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::relay::acme {

struct HttpRequest {
  // "HEAD" or "POST"; anything else is a GET.
  std::string method = "GET";
  std::string url;
  std::string body;
  std::string content_type;
  std::string accept;
};

// Status, headers and body.
using HttpAnswer = web::HttpResponse;

// The longest answer body taken; longer ones fail.
inline constexpr std::size_t MAX_ANSWER_BODY = 1 << 20;

// Fails with the transfer's error (kind Io, TimedOut or ConnectionRefused), naming the URL.
// `roots`: the only certificate authorities to trust for the server (tests); else the system's.
base::Result<HttpAnswer> http_exchange(const HttpRequest& request,
                                       const std::optional<std::filesystem::path>& roots,
                                       std::chrono::seconds timeout = std::chrono::seconds(30));

} // namespace quorvel::relay::acme
