#pragma once
// The checks of the ID token that an identity provider's token endpoint hands the control plane
// at the end of a sign-in: first its signature, by one of the keys that the provider lists at
// its `jwks_uri`, then its claims (issuer, audience, authorised party, nonce, expiry, subject,
// tenant, e-mail verification and address). What passes is the `SignInIdentity` that the
// sign-in's finish matches against the network's people.
//
//     token  base64url(header) "." base64url(claims) "." base64url(signature)
//     header {"alg": "RS256" | "RS384" | "RS512" | "ES256" | "ES384" | "ES512", "kid": ...}

#include "quorvel/control/sign_in/oidc/oidc_provider.h"
#include "quorvel/control/sign_in/oidc/sign_in.h"

#include "quorvel/crypto/jws_key.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::control {

// Refusals of a token, in the order of the checks; "{}" as each says.
inline constexpr std::string_view ID_TOKEN_NOT_JWT = "the ID token is not a JWT";
inline constexpr std::string_view ID_TOKEN_UNSIGNED = "the ID token is not signed";
inline constexpr std::string_view READING_ID_TOKEN_HEADER = "reading the ID token's header";
inline constexpr std::string_view ID_TOKEN_ALGORITHM =
    "the ID token is signed with {}, which the control plane does not accept";
inline constexpr std::string_view ID_TOKEN_UNKNOWN_KEY =
    "the ID token is signed with a key that the identity provider does not list";
inline constexpr std::string_view ID_TOKEN_BAD_SIGNATURE =
    "the ID token's signature does not verify";
inline constexpr std::string_view DECODING_ID_TOKEN = "decoding the ID token";
inline constexpr std::string_view NOT_BASE64URL = "not base64url";
inline constexpr std::string_view READING_ID_TOKEN_CLAIMS = "reading the ID token's claims";
inline constexpr std::string_view AUDIENCE_UNREADABLE =
    "data did not match any variant of untagged enum Audience";
inline constexpr std::string_view VERIFIED_UNREADABLE =
    "data did not match any variant of untagged enum Verified";
inline constexpr std::string_view ID_TOKEN_OTHER_ISSUER = "the ID token is from {}, not {}";
inline constexpr std::string_view ID_TOKEN_OTHER_APPLICATION =
    "the ID token was issued to another application";
inline constexpr std::string_view ID_TOKEN_OTHER_SIGN_IN = "the ID token is not for this sign-in";
inline constexpr std::string_view ID_TOKEN_EXPIRED = "the ID token has expired";
inline constexpr std::string_view ID_TOKEN_NO_SUBJECT =
    "the ID token does not say which account it is for";
inline constexpr std::string_view ID_TOKEN_NO_TENANT =
    "the ID token has no tenant ID (tid), which this network requires";
inline constexpr std::string_view ID_TOKEN_TENANT_NOT_ALLOWED =
    "the ID token is from tenant {}, which is not allowed for this network";
inline constexpr std::string_view EMAIL_NOT_VERIFIED =
    "the identity provider has not verified this person's email address";
inline constexpr std::string_view EMAIL_VERIFICATION_UNKNOWN =
    "the identity provider did not confirm that this person's email address is verified (for "
    "Microsoft Entra ID, configure --allowed-tenant, enable the xms_edov claim, or pass "
    "--allow-unverified-email)";
inline constexpr std::string_view ID_TOKEN_NO_EMAIL =
    "the ID token has no email address (allow the email scope or add the email claim at the "
    "provider)";

// How long after its `exp` a token is still taken, for clocks that differ.
inline constexpr std::uint64_t ID_TOKEN_LEEWAY_SECONDS = 60;
inline constexpr std::size_t MAX_SUBJECT_BYTES = 255;

// The signing keys of a provider's key set that the control plane can use: RSA keys and EC keys
// on P-256, P-384 and P-521. Keys of other kinds, or for encryption ("use": "enc"), are left out.
class ProviderKeys {
public:
  // Reads a JWK set, {"keys": [...]}. Fails with kind InvalidData when the text is no such
  // object; a key that does not read is left out.
  static base::Result<ProviderKeys> read(std::string_view json);

  struct Key {
    std::optional<std::string> kid;
    // The one algorithm the key is for, when the set says.
    std::optional<std::string> alg;
    crypto::JwsPublicKey key;
  };
  const std::vector<Key>& keys() const { return keys_; }

private:
  std::vector<Key> keys_;
};

// Fetches the key set at `provider.jwks_uri`. Fails as `OidcHttpClient::get`, with
// ADDRESS_ANSWERED for a status outside 200..299, or PARSING_ADDRESS over the reader's error.
boost::asio::awaitable<base::Result<ProviderKeys>> fetch_provider_keys(const OidcHttpClient& client,
                                                                       Provider provider);

// Whether `token` is signed by one of `keys` (the key its header names by "kid", else any)
// under the algorithm its header names, which the key allows. Refuses with ID_TOKEN_NOT_JWT,
// ID_TOKEN_UNSIGNED, READING_ID_TOKEN_HEADER over why, ID_TOKEN_ALGORITHM, ID_TOKEN_UNKNOWN_KEY
// or ID_TOKEN_BAD_SIGNATURE (kind InvalidData).
base::Result<void> check_id_token_signature(std::string_view token, const ProviderKeys& keys);

// The claims' checks of the token, with `issuer` the network's configured one and `now` in
// seconds since 1970; `nonce` is what the sign-in sent, when it sent one. The first failure
// ends them with its text above, or with "invalid email address {}" of the address's check.
base::Result<SignInIdentity> verify_id_token_claims(std::string_view token, std::string_view issuer,
                                                    const SsoConfig& config, std::uint64_t now,
                                                    const std::optional<std::string>& nonce);

// The signature, then the claims.
base::Result<SignInIdentity> verify_id_token(std::string_view token, const ProviderKeys& keys,
                                             std::string_view issuer, const SsoConfig& config,
                                             std::uint64_t now,
                                             const std::optional<std::string>& nonce);

// The clock's wall time in whole seconds since 1970, 0 before then.
std::uint64_t unix_now_seconds(const base::Clock& clock);

} // namespace quorvel::control
