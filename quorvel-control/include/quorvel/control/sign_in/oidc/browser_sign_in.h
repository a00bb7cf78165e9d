#pragma once
// Sign-in in a browser on the joining device, with the authorization code and PKCE: the control
// plane makes the provider's authorization address with a fresh state, nonce and code
// challenge, the device opens it and catches the browser's way back on 127.0.0.1, and sends
// that back on its stream; the control plane checks it, exchanges the code for tokens itself
// and checks the ID token against the nonce. The verifier and the client secret go only to the
// provider's token endpoint.

#include "quorvel/control/sign_in/oidc/id_token.h"
#include "quorvel/control/sign_in/oidc/oidc_provider.h"
#include "quorvel/control/sign_in/oidc/sign_in.h"

#include "quorvel/proto/browser_return.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::control {

inline constexpr std::string_view SIGN_IN_SCOPE = "openid email profile";
// How long the control plane waits for the browser to come back.
inline constexpr std::chrono::seconds BROWSER_SIGN_IN_LIMIT{900};
// How much of the device's failure text is shown.
inline constexpr std::size_t MAX_BROWSER_FAILURE_BYTES = 200;

// "{}" as each says.
inline constexpr std::string_view NO_BROWSER_SIGN_IN =
    "{} does not offer signing in through the browser";
inline constexpr std::string_view AUTHORIZATION_ENDPOINT = "the authorization endpoint {}";
inline constexpr std::string_view NOT_AN_ABSOLUTE_URL = "not an absolute URL";
inline constexpr std::string_view SIGN_IN_DID_NOT_FINISH = "sign-in did not finish: {}";
inline constexpr std::string_view BROWSER_FROM_OTHER_SIGN_IN =
    "the browser came back from another sign-in";
inline constexpr std::string_view BROWSER_NOT_BACK_HERE =
    "the browser was to come back to this computer, not to {}";
inline constexpr std::string_view PROVIDER_REFUSED_SIGN_IN =
    "the identity provider refused the sign-in: {}";
inline constexpr std::string_view NO_ID_TOKEN =
    "the identity provider sent no ID token (is the openid scope allowed?)";

// One browser sign-in's secrets, held by its conversation only.
struct AuthorizationRequest {
  // The provider's authorization address with the sign-in's query.
  std::string url;
  // base64url of 24 random bytes: 32 characters.
  std::string state;
  std::string nonce;
  // base64url of 32 random bytes: 43 characters.
  std::string verifier;
};

// base64url of `bytes` random bytes of the system's generator.
std::string make_random_token(std::size_t bytes);

// base64url(SHA-256(verifier)), the S256 code challenge.
std::string pkce_challenge(std::string_view verifier);

// The request, its address the authorization endpoint with response_type, client_id, scope,
// state, nonce, code_challenge, code_challenge_method and (when set) domain_hint appended to
// any query it has. Fails with NO_BROWSER_SIGN_IN (the provider's issuer) or
// AUTHORIZATION_ENDPOINT over NOT_AN_ABSOLUTE_URL.
base::Result<AuthorizationRequest> build_authorization_url(const Provider& provider,
                                                           const SsoConfig& config);

// Whether `redirect` is "http://127.0.0.1:PORT/quorvel", PORT 1 to 65535 in digits (leading
// zeros allowed) and equal to `registered` unless that is 0.
bool loopback_redirect_matches(std::string_view redirect, std::uint16_t registered);

// The device's failure text without control characters (below 32, and 127 to 159), cut at a
// character boundary to MAX_BROWSER_FAILURE_BYTES.
std::string clean_browser_failure(std::string_view text);

// The checks of the browser's return and the code's exchange, then the ID token's checks with
// the request's nonce at `now` (Unix seconds). Fails with SIGN_IN_DID_NOT_FINISH,
// BROWSER_FROM_OTHER_SIGN_IN, BROWSER_NOT_BACK_HERE, PROVIDER_REFUSED_SIGN_IN, NO_ID_TOKEN, the
// token's refusals, or the provider requests' failures.
boost::asio::awaitable<base::Result<SignInIdentity>>
finish_browser_sign_in(const OidcHttpClient& client, Provider provider, SsoConfig config,
                       AuthorizationRequest request, proto::BrowserReturn back, std::uint64_t now);

} // namespace quorvel::control
