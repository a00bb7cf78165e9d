/*
 * Signs a user in through the browser with the authorization code flow and PKCE.
 * build_authorization_url draws fresh random values and puts them into the address to open, and
 * the AuthorizationRequest it returns must be kept until the browser comes back.
 * finish_browser_sign_in compares what came back with that request, trades the code and the
 * verifier for an ID token, then fetches the provider's keys and verifies the token against the
 * saved nonce. Each failed step ends the sign-in with an error, so later steps can rely on the
 * earlier checks.
 */
#include "quorvel/control/sign_in/oidc/browser_sign_in.h"

#include "sign_in/oidc/json_record.h"

#include "quorvel/crypto/base64url.h"
#include "quorvel/crypto/random.h"
#include "quorvel/crypto/sha256.h"

#include "quorvel/base/code_points.h"

#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace quorvel::control {
namespace asio = boost::asio;

namespace {

constexpr std::string_view LOOPBACK_PREFIX = "http://127.0.0.1:";
constexpr std::string_view LOOPBACK_PATH = "/quorvel";

} // namespace

// The vector has its full size before the call because random_bytes fills what it is given. The
// text is longer than the count of bytes: 24 bytes become 32 characters.
std::string make_random_token(std::size_t bytes) {
  std::vector<std::uint8_t> random(bytes);
  crypto::random_bytes(random);
  return crypto::base64url(random);
}

// The hash runs over the verifier's text, not the random bytes behind it, since the provider
// repeats it on the text it gets as code_verifier.
std::string pkce_challenge(std::string_view verifier) {
  return crypto::base64url(crypto::sha256(base::as_bytes(verifier)));
}

base::Result<AuthorizationRequest> build_authorization_url(const Provider& provider,
                                                           const SsoConfig& config) {
  if (!provider.authorization_endpoint) {
    return base::refusal(base::ErrorKind::InvalidData, NO_BROWSER_SIGN_IN, provider.issuer);
  }
  AuthorizationRequest request;
  request.state = make_random_token(24);
  request.nonce = make_random_token(24);
  // 32 bytes give 43 base64url characters, the shortest verifier that PKCE allows, so a smaller
  // count would break the exchange.
  request.verifier = make_random_token(32);
  const std::string& endpoint = *provider.authorization_endpoint;
  auto parsed = boost::urls::parse_absolute_uri(endpoint);
  if (!parsed) {
    return base::refusal(base::ErrorKind::InvalidData, NOT_AN_ABSOLUTE_URL)
        .context(fmt::runtime(AUTHORIZATION_ENDPOINT), endpoint);
  }
  // Only the challenge goes into the address; the verifier stays in the request until the token
  // call. No redirect_uri is set here: the address used comes back as code.redirect.
  FormPairs query{{"response_type", "code"},
                  {"client_id", config.client_id},
                  {"scope", std::string(SIGN_IN_SCOPE)},
                  {"state", request.state},
                  {"nonce", request.nonce},
                  {"code_challenge", pkce_challenge(request.verifier)},
                  {"code_challenge_method", "S256"}};
  if (config.domain_hint) {
    query.emplace_back("domain_hint", *config.domain_hint);
  }
  // The sign-in's parameters follow any query the endpoint has, before a fragment.
  std::string url = endpoint;
  std::string fragment;
  if (parsed->has_fragment()) {
    const std::size_t hash = url.find('#');
    fragment = url.substr(hash);
    url.resize(hash);
  }
  // An endpoint "/auth" gets '?', "/auth?x=1" gets '&', and "/auth?" gets nothing, as its
  // separator is already there.
  if (!parsed->has_query()) {
    url += '?';
  } else if (!url.ends_with('?') && !url.ends_with('&')) {
    url += '&';
  }
  request.url = url + form_encode(query) + fragment;
  return request;
}

// Accepts the prefix, a decimal port from 1 to 65535 and the path, with nothing else around them.
// A registered port of 0 means that any port will do; with 8400 registered, 8400 passes and 8401
// does not.
bool loopback_redirect_matches(std::string_view redirect, std::uint16_t registered) {
  // Prefix and path take 17 + 8 = 25 characters. The size test keeps the two from overlapping and
  // the subtraction below from wrapping; at exactly 25 the digits are empty and refused next.
  if (redirect.size() <= 24 || !redirect.starts_with(LOOPBACK_PREFIX) ||
      !redirect.ends_with(LOOPBACK_PATH)) {
    return false;
  }
  const std::string_view digits = redirect.substr(
      LOOPBACK_PREFIX.size(), redirect.size() - LOOPBACK_PREFIX.size() - LOOPBACK_PATH.size());
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return false;
  }
  std::uint32_t port = 0;
  for (char c : digits) {
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so a long run of digits is refused before the 32-bit value can
    // wrap.
    if (port > 65535) {
      return false;
    }
  }
  return port >= 1 && (registered == 0 || port == registered);
}

// Makes text from the browser fit for an error message: control characters are dropped and the
// rest is cut at MAX_BROWSER_FAILURE_BYTES.
std::string clean_browser_failure(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    const char32_t c = base::next_code_point(text, at);
    if (base::is_control(c)) {
      continue;
    }
    const std::string_view bytes = text.substr(start, at - start);
    // The limit counts bytes but the cut falls between characters: with one byte left, a two-byte
    // character ends the text instead of being split.
    if (out.size() + bytes.size() > MAX_BROWSER_FAILURE_BYTES) {
      break;
    }
    out += bytes;
  }
  return out;
}

asio::awaitable<base::Result<SignInIdentity>>
finish_browser_sign_in(const OidcHttpClient& client, Provider provider, SsoConfig config,
                       AuthorizationRequest request, proto::BrowserReturn back, std::uint64_t now) {
  if (const auto* failed = std::get_if<proto::BrowserReturn::Failed>(&back.value)) {
    co_return base::refusal(base::ErrorKind::InvalidData, SIGN_IN_DID_NOT_FINISH,
                            clean_browser_failure(failed->text));
  }
  const auto& code = std::get<proto::BrowserReturn::Code>(back.value);
  // The state is compared before anything is sent, so an answer that belongs to another sign-in
  // never has its code redeemed with this verifier.
  if (code.state != request.state) {
    co_return base::refusal(base::ErrorKind::InvalidData, BROWSER_FROM_OTHER_SIGN_IN);
  }
  if (!loopback_redirect_matches(code.redirect, config.redirect_port)) {
    co_return base::refusal(base::ErrorKind::InvalidData, BROWSER_NOT_BACK_HERE, code.redirect);
  }
  FormPairs form = add_client_credentials(config, {{"grant_type", "authorization_code"},
                                                   {"code", code.code},
                                                   {"redirect_uri", code.redirect},
                                                   {"code_verifier", request.verifier}});
  base::Result<ProviderReply> reply =
      co_await post_form_to_provider(client, provider.token_endpoint, std::move(form));
  if (!reply) {
    co_return std::move(reply.error());
  }
  if (reply->status < 200 || reply->status > 299) {
    co_return base::refusal(base::ErrorKind::InvalidData, PROVIDER_REFUSED_SIGN_IN,
                            read_provider_error_reply(reply->json));
  }
  auto token = detail::id_token_of(reply->json);
  if (!token) {
    co_return base::refusal(base::ErrorKind::InvalidData, NO_ID_TOKEN);
  }
  base::Result<ProviderKeys> keys = co_await fetch_provider_keys(client, provider);
  if (!keys) {
    co_return std::move(keys.error());
  }
  // The nonce ties the token to this request: it went out in the authorization address and must be
  // found again in the token.
  co_return verify_id_token(*token, *keys, config.issuer, config, now, request.nonce);
}

} // namespace quorvel::control
