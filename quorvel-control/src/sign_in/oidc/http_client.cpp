#include "quorvel/control/sign_in/oidc/oidc_provider.h"

#include "curl/curl_easy.h"

#include "quorvel/base/blocking_call.h"
#include "quorvel/base/clock.h"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>

namespace quorvel::control {
namespace asio = boost::asio;

namespace {

// The request to the pool and what comes back.
struct Exchange {
  std::string url;
  // A POST of this body; none: a GET.
  std::optional<std::string> form;
};

enum class Stage { Sending, Reading };

struct Outcome {
  base::Result<ProviderAnswer> answer = ProviderAnswer{};
  // Where a failure happened, for its context.
  Stage stage = Stage::Sending;
  // The address that was asked last, after redirects.
  std::string asked;
};

struct Receiving {
  ProviderAnswer answer;
  bool too_large = false;
  bool has_status_line = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* receiving = static_cast<Receiving*>(user);
  const std::size_t bytes = size * count;
  // A body of exactly the limit is taken whole.
  if (receiving->answer.body.size() + bytes > MAX_PROVIDER_ANSWER) {
    receiving->too_large = true;
    return 0; // ends the transfer
  }
  receiving->answer.body.append(data, bytes);
  return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* receiving = static_cast<Receiving*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    receiving->has_status_line = true;
    // "HTTP/1.1 404 Not Found": the reason follows the second space.
    std::size_t first = line.find(' ');
    std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    std::string_view reason =
        second == std::string_view::npos ? std::string_view() : line.substr(second + 1);
    while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) {
      reason.remove_suffix(1);
    }
    receiving->answer.reason = std::string(reason);
  }
  return size * count;
}

// Scheme, host and port, the port filled in from the scheme when absent.
std::optional<std::string> origin_of(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    return std::nullopt;
  }
  std::string scheme(parsed->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string host(parsed->encoded_host());
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string port(parsed->port());
  if (port.empty()) {
    port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  }
  return fmt::format("{}://{}:{}", scheme, host, port);
}

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Outcome exchange(Exchange exchange, const std::filesystem::path& roots,
                 const std::atomic<bool>& abandon) {
  Outcome outcome;
  outcome.asked = exchange.url;
  const std::optional<std::string> origin = origin_of(exchange.url);
  for (int redirects = 0;; ++redirects) {
    auto easy = detail::CurlEasy::start(roots, abandon);
    if (!easy) {
      outcome.answer = std::move(easy.error());
      return outcome;
    }
    CURL* c = easy->get();
    Receiving receiving;
    detail::CurlList headers = detail::append_to(detail::CurlList(), "accept: application/json");
    curl_easy_setopt(c, CURLOPT_URL, outcome.asked.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are looked at here, one at a time.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(OIDC_TIME_LIMIT.count()));
    curl_easy_setopt(c, CURLOPT_USERAGENT, OIDC_USER_AGENT.data());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &receiving);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &receiving);
    if (exchange.form) {
      headers =
          detail::append_to(std::move(headers), "content-type: application/x-www-form-urlencoded");
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, exchange.form->c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(exchange.form->size()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    base::Result<void> done = easy->perform();
    if (receiving.too_large) {
      outcome.stage = Stage::Reading;
      outcome.answer = base::Error::of_kind(base::ErrorKind::InvalidData,
                                            fmt::runtime(ANSWER_TOO_LARGE), outcome.asked);
      return outcome;
    }
    if (!done) {
      outcome.stage = receiving.has_status_line ? Stage::Reading : Stage::Sending;
      outcome.answer = std::move(done.error());
      return outcome;
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    receiving.answer.status = static_cast<std::uint16_t>(status);
    char* location = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    if (!is_redirect(receiving.answer.status) || location == nullptr) {
      outcome.answer = std::move(receiving.answer);
      return outcome;
    }
    const std::string next(location);
    if (!origin || origin_of(next) != origin) {
      outcome.answer = base::Error::of_kind(
          base::ErrorKind::InvalidData, fmt::runtime(REDIRECTED_ELSEWHERE), outcome.asked, next);
      return outcome;
    }
    if (redirects == MAX_PROVIDER_REDIRECTS) {
      outcome.answer = base::Error::of_kind(base::ErrorKind::InvalidData,
                                            fmt::runtime(TOO_MANY_REDIRECTS), exchange.url);
      return outcome;
    }
    // As browsers do: 307 and 308 repeat the request, the others fetch the new address.
    if (receiving.answer.status != 307 && receiving.answer.status != 308) {
      exchange.form.reset();
    }
    outcome.asked = next;
  }
}

} // namespace

std::string form_encode(const FormPairs& pairs) {
  auto encode = [](std::string& out, std::string_view text) {
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) {
      out += '&';
    }
    encode(out, name);
    out += '=';
    encode(out, value);
  }
  return out;
}

base::Result<std::shared_ptr<const OidcHttpClient>>
OidcHttpClient::build(asio::any_io_executor blocking, sys::RootStore roots) {
  if (!roots.is_available()) {
    return base::Error(std::string(sys::ROOT_STORE_NOT_AVAILABLE), base::ErrorKind::Unsupported)
        .context(fmt::runtime(STARTING_HTTP_CLIENT));
  }
  return std::shared_ptr<const OidcHttpClient>(
      std::make_shared<OidcHttpClient>(std::move(blocking), std::move(roots)));
}

asio::awaitable<base::Result<ProviderAnswer>> OidcHttpClient::get(std::string url) const {
  return request(std::move(url), std::nullopt, READING_ADDRESS);
}

asio::awaitable<base::Result<ProviderAnswer>> OidcHttpClient::post_form(std::string url,
                                                                        FormPairs form) const {
  return request(std::move(url), form_encode(form), CALLING_ADDRESS);
}

asio::awaitable<base::Result<ProviderAnswer>>
OidcHttpClient::request(std::string url, std::optional<std::string> form,
                        std::string_view no_answer) const {
  // A cancelled wait ends with its own error, not an exception at the next wait.
  co_await asio::this_coro::throw_if_cancelled(false);
  // The pool may finish an abandoned transfer after this frame is gone: the flag is shared.
  auto abandon = std::make_shared<std::atomic<bool>>(false);
  auto work = [exchange_ = Exchange{url, std::move(form)}, roots = roots_.bundle(), abandon]() {
    return exchange(exchange_, roots, *abandon);
  };
  // The library keeps its own limit of OIDC_TIME_LIMIT; this one, on the real clock like the
  // library's, only backs it up.
  auto limited =
      base::run_blocking_within(blocking_, std::move(work), base::SystemClock::instance(),
                                OIDC_TIME_LIMIT + std::chrono::seconds(5));
  std::optional<Outcome> outcome = co_await std::move(limited);
  if (!outcome) {
    abandon->store(true);
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    base::Error error =
        state.cancelled() != asio::cancellation_type::none
            ? base::Error(std::string(detail::TRANSFER_ABANDONED), base::ErrorKind::Cancelled)
            : base::Error("no answer in time", base::ErrorKind::TimedOut);
    co_return std::move(error).context(fmt::runtime(no_answer), url);
  }
  if (outcome->answer) {
    co_return std::move(*outcome->answer);
  }
  base::Error error = std::move(outcome->answer.error());
  if (error.is(base::ErrorKind::InvalidData)) {
    // Too large, or sent on elsewhere: the text says it all.
    co_return error;
  }
  if (outcome->stage == Stage::Reading) {
    co_return std::move(error).context(fmt::runtime(READING_ANSWER_FROM), outcome->asked);
  }
  co_return std::move(error).context(fmt::runtime(no_answer), url);
}

base::Result<std::shared_ptr<const OidcHttpClient>>
SharedHttpClient::get(asio::any_io_executor blocking, sys::RootStore roots) {
  {
    std::lock_guard lock(mu_);
    if (client_) {
      return client_;
    }
  }
  // Built outside the lock: it looks at the file system.
  auto built = OidcHttpClient::build(std::move(blocking), std::move(roots));
  if (!built) {
    return std::move(built.error());
  }
  std::lock_guard lock(mu_);
  if (!client_) {
    client_ = std::move(*built);
  }
  return client_;
}

} // namespace quorvel::control
