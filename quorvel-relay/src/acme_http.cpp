#include "acme_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace quorvel::relay::acme {
namespace {

struct Transfer {
  HttpAnswer answer;
  bool too_long = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
  if (transfer->answer.body.size() + bytes > MAX_ANSWER_BODY) {
    transfer->too_long = true;
    return 0; // ends the transfer
  }
  transfer->answer.body.append(data, bytes);
  return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  std::size_t colon = line.find(':');
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or a 100 Continue): its headers replace the last.
    transfer->answer.headers.clear();
  } else if (colon != std::string_view::npos) {
    auto trim = [](std::string_view text) {
      while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
      }
      while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
        text.remove_suffix(1);
      }
      return std::string(text);
    };
    transfer->answer.headers.emplace_back(trim(line.substr(0, colon)),
                                          trim(line.substr(colon + 1)));
  }
  return size * count;
}

base::ErrorKind kind_of(CURLcode code) {
  switch (code) {
  case CURLE_OPERATION_TIMEDOUT:
    return base::ErrorKind::TimedOut;
  case CURLE_COULDNT_CONNECT:
  case CURLE_PEER_FAILED_VERIFICATION:
  case CURLE_SSL_CONNECT_ERROR:
    return base::ErrorKind::ConnectionRefused;
  default:
    return base::ErrorKind::Io;
  }
}

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

} // namespace

std::string HttpAnswer::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (std::equal(key.begin(), key.end(), name.begin(), name.end(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return value;
    }
  }
  return {};
}

base::Result<HttpAnswer> http_exchange(const HttpRequest& request,
                                       const std::optional<std::filesystem::path>& roots,
                                       std::chrono::seconds timeout) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  CurlPtr curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    return base::Error("libcurl could not start a transfer").context("asking {}", request.url);
  }
  Transfer transfer;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "quorvel-relay");
  if (roots) {
    curl_easy_setopt(c, CURLOPT_CAINFO, roots->c_str());
  }
  CurlList headers(nullptr, &curl_slist_free_all);
  auto add_header = [&headers](const std::string& line) {
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  if (!request.content_type.empty()) {
    add_header("Content-Type: " + request.content_type);
  }
  if (!request.accept.empty()) {
    add_header("Accept: " + request.accept);
  }
  if (headers) {
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  }
  if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  }

  CURLcode code = curl_easy_perform(c);
  if (transfer.too_long) {
    return base::Error::of_kind(base::ErrorKind::InvalidData, "the answer is longer than {} bytes",
                                MAX_ANSWER_BODY)
        .context("asking {}", request.url);
  }
  if (code != CURLE_OK) {
    return base::Error(curl_easy_strerror(code), kind_of(code)).context("asking {}", request.url);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.answer.status);
  return std::move(transfer.answer);
}

} // namespace quorvel::relay::acme
