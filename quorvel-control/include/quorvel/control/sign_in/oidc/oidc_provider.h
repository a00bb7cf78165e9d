#pragma once
// The control plane's contact with a network's OpenID Connect identity provider: the discovery
// document that names the provider's endpoints and keys, form posts to those endpoints, and the
// reading of the answers, never past MAX_PROVIDER_ANSWER bytes.
//
// Every address is https://, or http:// to this computer only when the network allows plain
// http (a provider under test). Redirects are followed only to the same scheme, host and port,
// at most MAX_PROVIDER_REDIRECTS times, so a request never moves to another server or from
// https to http. Discovery runs again for every sign-in: nothing of a provider is kept.

#include "quorvel/control/sign_in/oidc/sign_in.h"

#include "quorvel/sys/root_store.h"

#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::control {

inline constexpr std::string_view OIDC_USER_AGENT = "quorvel-control/0.5.0-beta";
// Bounds each whole request, from the connection to the answer's last byte.
inline constexpr std::chrono::seconds OIDC_TIME_LIMIT{20};
inline constexpr std::size_t MAX_PROVIDER_ANSWER = 262144;
inline constexpr int MAX_PROVIDER_REDIRECTS = 5;
inline constexpr std::string_view DISCOVERY_PATH = "/.well-known/openid-configuration";

// "{}" as each says, in order.
inline constexpr std::string_view STARTING_HTTP_CLIENT = "starting the HTTP client";
inline constexpr std::string_view NON_HTTPS_PROVIDER_URL =
    "the identity provider gave a non-https URL: {}";
inline constexpr std::string_view PLAIN_HTTP_NOT_LOCAL =
    "plain http is only for an identity provider on this computer: {}";
inline constexpr std::string_view READING_ADDRESS = "reading {}";
inline constexpr std::string_view PARSING_ADDRESS = "parsing {}";
inline constexpr std::string_view CALLING_ADDRESS = "calling {}";
inline constexpr std::string_view ADDRESS_ANSWERED = "{} answered {}";
inline constexpr std::string_view ISSUER_DIFFERS = "the provider says its issuer is {}, not {}";
inline constexpr std::string_view NOT_JSON_ANSWER = "{} did not answer with JSON";
inline constexpr std::string_view ANSWER_TOO_LARGE = "the answer from {} is too large";
inline constexpr std::string_view READING_ANSWER_FROM = "reading the answer from {}";
inline constexpr std::string_view REDIRECTED_ELSEWHERE =
    "{} sent the request on to {}, which is not the same server";
inline constexpr std::string_view TOO_MANY_REDIRECTS = "{} sent the request on too many times";
inline constexpr std::string_view UNKNOWN_PROVIDER_ERROR = "unknown error";

// What the control plane reads of a discovery document: a JSON object with these keys (others
// are ignored), or an array of the five values in this order.
struct Provider {
  std::string issuer;
  // Absent: no device-code sign-in.
  std::optional<std::string> device_authorization_endpoint;
  // Absent: no sign-in in the browser.
  std::optional<std::string> authorization_endpoint;
  std::string token_endpoint;
  // The key set that signs the provider's ID tokens.
  std::string jwks_uri;

  friend bool operator==(const Provider&, const Provider&) = default;
};

// Form pairs, in the order they are sent.
using FormPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: letters, digits and "-._~" stay, a space is "+", every
// other byte is "%" and two upper-case hex digits; pairs joined by "&", name and value by "=".
std::string form_encode(const FormPairs& pairs);

// An answer of the provider, read whole.
struct ProviderAnswer {
  std::uint16_t status = 0;
  // The status line's reason phrase; empty when the server sent none (HTTP/2).
  std::string reason;
  std::string body;
};

// The HTTP client that every sign-in shares; its requests may run concurrently.
class OidcHttpClient {
public:
  // build_oidc_http_client: a client whose requests block on `blocking` (a pool's executor) and
  // trust the authorities of `roots`. Fails under STARTING_HTTP_CLIENT when the store of
  // authorities does not exist.
  static base::Result<std::shared_ptr<const OidcHttpClient>>
  build(boost::asio::any_io_executor blocking, sys::RootStore roots = sys::RootStore::machine());

  // A GET with "accept: application/json". Fails with READING_ADDRESS over the library's error
  // when no answer comes, READING_ANSWER_FROM over it when the answer breaks off,
  // ANSWER_TOO_LARGE, REDIRECTED_ELSEWHERE or TOO_MANY_REDIRECTS; kind Cancelled when the
  // awaiting task is cancelled (the transfer is abandoned). Any status is an answer.
  boost::asio::awaitable<base::Result<ProviderAnswer>> get(std::string url) const;
  // A POST of the form as application/x-www-form-urlencoded with "accept: application/json";
  // fails as `get`, with CALLING_ADDRESS where `get` says READING_ADDRESS.
  boost::asio::awaitable<base::Result<ProviderAnswer>> post_form(std::string url,
                                                                 FormPairs form) const;

  const sys::RootStore& roots() const { return roots_; }

  // Made by `build`, which checks the roots first.
  OidcHttpClient(boost::asio::any_io_executor blocking, sys::RootStore roots)
      : blocking_(std::move(blocking)), roots_(std::move(roots)) {}

private:
  boost::asio::awaitable<base::Result<ProviderAnswer>>
  request(std::string url, std::optional<std::string> form, std::string_view no_answer) const;

  boost::asio::any_io_executor blocking_;
  sys::RootStore roots_;
};

// The client shared by the sign-ins of one control service: empty until first asked for, then
// kept. When two tasks build one at once, the first stored wins; a failed build stores nothing.
class SharedHttpClient {
public:
  base::Result<std::shared_ptr<const OidcHttpClient>>
  get(boost::asio::any_io_executor blocking, sys::RootStore roots = sys::RootStore::machine());

private:
  std::mutex mu_;
  // Guarded by mu_; set at most once.
  std::shared_ptr<const OidcHttpClient> client_;
};

// Nothing for a text that begins with "https://", or with "http://" when `config.allow_http`
// is set and the host is a loopback address or "localhost"; else NON_HTTPS_PROVIDER_URL, or
// PLAIN_HTTP_NOT_LOCAL for an allowed http:// address to another host (kind InvalidInput).
base::Result<void> require_https_provider_url(std::string_view url, const SsoConfig& config);

// `text` without any trailing "/".
std::string_view without_trailing_slashes(std::string_view text);

// Fetches the discovery document of `config.issuer` and checks that the provider names itself
// by that issuer and that its endpoints and key set pass `require_https_provider_url`. Fails
// with those texts, ADDRESS_ANSWERED for a status outside 200..299, PARSING_ADDRESS over the
// reader's error, or the client's failures.
boost::asio::awaitable<base::Result<Provider>> discover_oidc_provider(const OidcHttpClient& client,
                                                                      SsoConfig config);

// `client_id`, `client_secret` when the config has one, then `extra` in its order.
FormPairs add_client_credentials(const SsoConfig& config, FormPairs extra);

// What the provider answered, its JSON checked.
struct ProviderReply {
  std::uint16_t status = 0;
  // One JSON value of any shape.
  std::string json;
};

// Posts the form; any status is a reply. Fails with the client's failures, or NOT_JSON_ANSWER
// when the body is not one JSON value.
boost::asio::awaitable<base::Result<ProviderReply>>
post_form_to_provider(const OidcHttpClient& client, std::string url, FormPairs form);

// The provider's explanation of a refusal: "error (error_description)", "error" alone, or
// UNKNOWN_PROVIDER_ERROR when the reply is no object or its "error" is no text.
std::string read_provider_error_reply(std::string_view json);

} // namespace quorvel::control
