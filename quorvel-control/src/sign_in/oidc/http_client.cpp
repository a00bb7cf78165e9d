/*
 * Carries the sign-in's HTTP calls to the provider. OidcHttpClient::get and post_form both go
 * through request, which runs the blocking exchange on another executor and waits for it with a
 * time limit. exchange follows redirects itself, within one origin, and reports in an Outcome the
 * answer or error, how far it got and which address it asked last; request turns that into an
 * error with the right context. SharedHttpClient builds one client on first use and hands it to
 * later callers.
 */
#include "quorvel/control/sign_in/oidc/oidc_provider.h"

#include "quorvel/web/http/http_client.h"
#include "quorvel/web/transfer/transfer_failure.h"

#include "quorvel/base/ascii_text.h"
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

// Tells request whether to word a failure as getting no answer or as failing to read one that had
// begun.
enum class Stage { Sending, Reading };

struct Outcome {
  base::Result<ProviderAnswer> answer = ProviderAnswer{};
  // Where a failure happened, for its context.
  Stage stage = Stage::Sending;
  // The address that was asked last, after redirects.
  std::string asked;
};

// Scheme, host and port, the port filled in from the scheme when absent.
std::optional<std::string> origin_of(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    return std::nullopt;
  }
  const std::string scheme = base::ascii_lower(parsed->scheme());
  const std::string host = base::ascii_lower(parsed->encoded_host());
  std::string port(parsed->port());
  if (port.empty()) {
    port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  }
  return fmt::format("{}://{}:{}", scheme, host, port);
}

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Blocks its thread until there is an answer or an error. It takes its own copy of the exchange
// because a redirect may drop the form; roots and abandon are references and must last for the
// whole call.
Outcome exchange(Exchange exchange, const std::filesystem::path& roots,
                 const std::atomic<bool>& abandon) {
  Outcome outcome;
  outcome.asked = exchange.url;
  const std::optional<std::string> origin = origin_of(exchange.url);
  // Each round sends one request. The counter holds the redirects already followed, so at most
  // MAX_PROVIDER_REDIRECTS + 1 requests are made.
  for (int redirects = 0;; ++redirects) {
    web::HttpRequest request;
    request.method = exchange.form ? web::HttpMethod::Post : web::HttpMethod::Get;
    request.url = outcome.asked;
    request.headers = {{"accept", "application/json"}};
    if (exchange.form) {
      request.headers.emplace_back("content-type", "application/x-www-form-urlencoded");
      request.body = *exchange.form;
    }
    request.user_agent = std::string(OIDC_USER_AGENT);
    request.schemes = web::HttpSchemes::HttpAndHttps;
    request.roots = roots;
    // This limit starts afresh with each redirect, while the wait in request covers the whole
    // chain.
    request.time_limit = OIDC_TIME_LIMIT;
    request.max_body = MAX_PROVIDER_ANSWER;
    request.abandon = &abandon;

    base::Result<web::HttpResponse> response = web::http_request(request);
    if (!response) {
      const auto* failure = response.error().reason<web::TransferFailure>();
      // An oversized body gets its own InvalidData error, which request passes on without adding
      // context.
      if (failure != nullptr && failure->cause == web::TransferFailure::Cause::BodyTooLarge) {
        outcome.stage = Stage::Reading;
        outcome.answer = base::Error::of_kind(base::ErrorKind::InvalidData,
                                              fmt::runtime(ANSWER_TOO_LARGE), outcome.asked);
        return outcome;
      }
      outcome.stage =
          failure != nullptr && failure->answer_started ? Stage::Reading : Stage::Sending;
      outcome.answer = std::move(response.error());
      return outcome;
    }
    ProviderAnswer answer{response->status, std::move(response->reason), std::move(response->body)};
    // Any status counts as an answer here, 4xx and 5xx included; judging it is left to the
    // callers. A redirect status without an address to go to is handed back the same way.
    if (!is_redirect(answer.status) || !response->redirect_url) {
      outcome.answer = std::move(answer);
      return outcome;
    }
    const std::string next = *response->redirect_url;
    // A form can carry a code or client credentials, so it must not follow a redirect to another
    // scheme, host or port. The test of origin itself matters because two unparsable addresses
    // would both be nullopt and compare equal.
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
    if (answer.status != 307 && answer.status != 308) {
      // Once dropped, the form stays dropped: a 303 followed by a 307 repeats the GET, not the
      // first POST.
      exchange.form.reset();
    }
    outcome.asked = next;
  }
}

} // namespace

// Encodes names and values alike and keeps the order of the pairs. A value "a b&c" becomes
// "a+b%26c", so a separator inside a value can't start a new pair.
std::string form_encode(const FormPairs& pairs) {
  auto encode = [](std::string& out, std::string_view text) {
    // The unsigned type matters: a negative char is not a valid argument for std::isalnum and
    // would not format as two hex digits. Text in UTF-8 is escaped byte by byte.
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
  // Checked up front so that a missing root store shows when the client is built, not at the first
  // request.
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
  // The work owns or shares everything it uses and holds no pointer to this client, since it may
  // outlive both the client and this frame. The url is copied because the error contexts below
  // still need it.
  auto work = [exchange_ = Exchange{url, std::move(form)}, roots = roots_.bundle(), abandon]() {
    return exchange(exchange_, roots, *abandon);
  };
  // The library keeps its own limit of OIDC_TIME_LIMIT; this one, on the real clock like the
  // library's, only backs it up.
  auto limited =
      base::run_blocking_within(blocking_, std::move(work), base::SystemClock::instance(),
                                OIDC_TIME_LIMIT + std::chrono::seconds(5));
  std::optional<Outcome> outcome = co_await std::move(limited);
  // No outcome means the time ran out or the wait was cancelled. Either way the flag is set to
  // tell the transfer to stop, and the cancellation state then decides which error to give.
  if (!outcome) {
    abandon->store(true);
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    base::Error error =
        state.cancelled() != asio::cancellation_type::none
            ? base::Error(std::string(web::TRANSFER_ABANDONED), base::ErrorKind::Cancelled)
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
  // This names the address asked last, because after a redirect the answer came from there; the
  // other failures name the address the caller gave.
  if (outcome->stage == Stage::Reading) {
    co_return std::move(error).context(fmt::runtime(READING_ANSWER_FROM), outcome->asked);
  }
  co_return std::move(error).context(fmt::runtime(no_answer), url);
}

// Once a client exists, the executor and roots passed in are ignored. A failed build stores
// nothing, so the next call tries again.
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
  // Two callers may have built a client at the same time. The first to get here stores its own,
  // and the other drops its copy and returns the stored one, so both share one client.
  if (!client_) {
    client_ = std::move(*built);
  }
  return client_;
}

} // namespace quorvel::control
