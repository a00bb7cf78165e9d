/*
 * Turns an identity provider's signed token into a SignInIdentity, or into the refusal of the
 * first check that fails. `fetch_provider_keys` downloads the provider's key set and
 * `ProviderKeys::read` keeps the usable keys; `verify_id_token` then checks the signature against
 * them and, only when it holds, the claims. Both checks split the token text anew, so neither
 * hands parsed data to the other. No state is kept between calls: time, nonce, keys and settings
 * come from the caller.
 */
#include "quorvel/control/sign_in/oidc/id_token.h"

#include "sign_in/oidc/json_record.h"

#include "quorvel/mesh/rules/rule_text.h"

#include "quorvel/crypto/base64url.h"

#include "quorvel/base/ascii_text.h"
#include "quorvel/base/saturating.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::control {
namespace asio = boost::asio;

namespace {

// The token's three parts; the signature part is empty for a token of two.
struct TokenParts {
  std::string_view header;
  std::string_view payload;
  // None means there is no second dot; an empty view means the dot is there with nothing after it.
  // `check_id_token_signature` refuses both.
  std::optional<std::string_view> signature;
};

// Cuts at the first two dots only: `a.b.c` gives three parts, `a.b` gives no signature, and
// `a.b.c.d` leaves `c.d` as the signature. The parts are views, so the token text must outlive
// them.
base::Result<TokenParts> split_token(std::string_view token) {
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) {
    return base::refusal(base::ErrorKind::InvalidData, ID_TOKEN_NOT_JWT);
  }
  TokenParts parts{token.substr(0, first), token.substr(first + 1), std::nullopt};
  if (const std::size_t second = parts.payload.find('.'); second != std::string_view::npos) {
    parts.signature = parts.payload.substr(second + 1);
    parts.payload = parts.payload.substr(0, second);
  }
  return parts;
}

base::Result<detail::Json> decode_part(std::string_view part) {
  while (part.ends_with('=')) {
    part.remove_suffix(1);
  }
  std::optional<base::Bytes> bytes = crypto::decode_base64url(part);
  if (!bytes) {
    return base::refusal(base::ErrorKind::InvalidData, NOT_BASE64URL);
  }
  return detail::parse_json(base::as_text(*bytes));
}

// Audience and Verified: the first of their forms that the value has.
base::Result<std::vector<std::string>> read_audience(const detail::Json& value) {
  if (value.is_string()) {
    return std::vector<std::string>{value.get<std::string>()};
  }
  // `all_of` holds for an empty array, so `[]` gives an empty list, which `verify_id_token_claims`
  // refuses because its search finds nothing. One element that is not text refuses the whole
  // array.
  if (value.is_array() &&
      std::all_of(value.begin(), value.end(), [](const auto& e) { return e.is_string(); })) {
    return value.get<std::vector<std::string>>();
  }
  return base::refusal(base::ErrorKind::InvalidData, AUDIENCE_UNREADABLE);
}

// Text is true for `true` in any letter case and false for anything else, so "TRUE" gives true
// while "1" and "yes" give false rather than an error. Numbers, arrays and objects are refused.
base::Result<bool> read_verified(const detail::Json& value) {
  if (value.is_boolean()) {
    return value.get<bool>();
  }
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    return text.size() == 4 && base::ascii_equal_ignoring_case(text, "true");
  }
  return base::refusal(base::ErrorKind::InvalidData, VERIFIED_UNREADABLE);
}

// A field's place here is the index that `read_claims` passes for the array form, from 0 for `iss`
// to 12 for `nonce`, so inserting one means renumbering there. The optional fields keep an absent
// claim apart from an empty or false one.
struct Claims {
  std::string iss;
  std::string sub;
  std::vector<std::string> aud;
  std::optional<std::string> azp;
  std::uint64_t exp = 0;
  std::optional<std::string> email;
  std::optional<bool> email_verified;
  std::optional<bool> xms_edov;
  std::optional<std::string> tid;
  std::optional<std::string> preferred_username;
  std::optional<std::string> upn;
  std::optional<std::string> name;
  std::optional<std::string> nonce;
};

base::Result<Claims> read_claims(const detail::Json& value) {
  auto record = detail::JsonRecord::of(value);
  if (!record) {
    return std::move(record.error());
  }
  Claims claims;
  // Each field in declaration order, so the first bad one is reported.
  auto text = [&](std::size_t index, std::string_view key, std::string& out) -> base::Result<void> {
    auto read = record->text(index, key);
    if (!read) {
      return std::move(read.error());
    }
    out = std::move(*read);
    return base::ok();
  };
  auto optional_text = [&](std::size_t index, std::string_view key,
                           std::optional<std::string>& out) -> base::Result<void> {
    auto read = record->optional_text(index, key);
    if (!read) {
      return std::move(read.error());
    }
    out = std::move(*read);
    return base::ok();
  };
  auto verified = [&](std::size_t index, std::string_view key,
                      std::optional<bool>& out) -> base::Result<void> {
    if (const detail::Json* field = record->field(index, key)) {
      auto read = read_verified(*field);
      if (!read) {
        return std::move(read.error());
      }
      out = *read;
    }
    return base::ok();
  };
  if (auto read = text(0, "iss", claims.iss); !read) {
    return std::move(read.error());
  }
  if (auto read = text(1, "sub", claims.sub); !read) {
    return std::move(read.error());
  }
  const detail::Json* aud = record->field(2, "aud");
  if (aud == nullptr) {
    return base::refusal(base::ErrorKind::InvalidData, detail::MISSING_FIELD, "aud");
  }
  auto audience = read_audience(*aud);
  if (!audience) {
    return std::move(audience.error());
  }
  claims.aud = std::move(*audience);
  if (auto read = optional_text(3, "azp", claims.azp); !read) {
    return std::move(read.error());
  }
  auto exp = record->count(4, "exp");
  if (!exp) {
    return std::move(exp.error());
  }
  claims.exp = *exp;
  // The braces run these reads from left to right before the loop starts, so all of them happen
  // even when one fails. The loop then returns the earliest failure: a bad `email` and a bad `tid`
  // report `email`.
  for (base::Result<void> read :
       {optional_text(5, "email", claims.email),
        verified(6, "email_verified", claims.email_verified),
        verified(7, "xms_edov", claims.xms_edov), optional_text(8, "tid", claims.tid),
        optional_text(9, "preferred_username", claims.preferred_username),
        optional_text(10, "upn", claims.upn), optional_text(11, "name", claims.name),
        optional_text(12, "nonce", claims.nonce)}) {
    if (!read) {
      return std::move(read.error());
    }
  }
  return claims;
}

// The address that the token names: `email`, else (when the network takes user names) the
// user name that looks like an address.
std::optional<std::string> address_of(const Claims& claims, const SsoConfig& config) {
  if (claims.email) {
    return claims.email;
  }
  if (!config.accept_username) {
    return std::nullopt;
  }
  // `upn` counts only when `preferred_username` is absent. If `preferred_username` is `alice` and
  // `upn` holds an '@', the result is none, because only the chosen one is tested.
  const std::optional<std::string>& username =
      claims.preferred_username ? claims.preferred_username : claims.upn;
  if (username && username->find('@') != std::string::npos) {
    return username;
  }
  return std::nullopt;
}

} // namespace

// Passes over entries that cannot be used, so one odd key does not spoil the set. Only text that
// is not JSON or has no `keys` array fails; a set without a usable key succeeds with an empty
// list, and a token check that gets as far as the keys then ends in ID_TOKEN_UNKNOWN_KEY.
base::Result<ProviderKeys> ProviderKeys::read(std::string_view json) {
  auto value = detail::parse_json(json);
  if (!value) {
    return std::move(value.error());
  }
  auto keys = value->is_object() ? value->find("keys") : value->end();
  if (keys == value->end() || !keys->is_array()) {
    return base::refusal(base::ErrorKind::InvalidData, detail::MISSING_FIELD, "keys");
  }
  ProviderKeys out;
  for (const detail::Json& entry : *keys) {
    if (!entry.is_object()) {
      continue;
    }
    auto text = [&entry](std::string_view key) -> std::optional<std::string> {
      auto at = entry.find(key);
      return at != entry.end() && at->is_string() ? std::optional(at->get<std::string>())
                                                  : std::nullopt;
    };
    // A missing or undecodable value becomes empty bytes, not an error; whether a key can be made
    // of it is left to the `JwsPublicKey` makers.
    auto bytes = [&text](std::string_view key) -> base::Bytes {
      std::optional<std::string> encoded = text(key);
      std::optional<base::Bytes> decoded =
          encoded ? crypto::decode_base64url(*encoded) : std::nullopt;
      return decoded.value_or(base::Bytes());
    };
    // A key that states no use is kept; only a stated use other than `sig` drops it.
    if (std::optional<std::string> use = text("use"); use && *use != "sig") {
      continue;
    }
    const std::optional<std::string> kty = text("kty");
    // Starts as an error, so that a `kty` matching neither branch, or none at all, is dropped by
    // the check below.
    base::Result<crypto::JwsPublicKey> key =
        base::Error("the key is of a kind that is not used", base::ErrorKind::Unsupported);
    if (kty == "RSA") {
      key = crypto::JwsPublicKey::rsa(bytes("n"), bytes("e"));
    } else if (kty == "EC") {
      key = crypto::JwsPublicKey::ec(text("crv").value_or(""), bytes("x"), bytes("y"));
    }
    if (key) {
      out.keys_.push_back(Key{text("kid"), text("alg"), std::move(*key)});
    }
  }
  return out;
}

// `client` is held by reference across the wait, so it must live until the coroutine ends;
// `provider` is a copy in the coroutine's own frame.
asio::awaitable<base::Result<ProviderKeys>> fetch_provider_keys(const OidcHttpClient& client,
                                                                Provider provider) {
  base::Result<ProviderAnswer> answer = co_await client.get(provider.jwks_uri);
  if (!answer) {
    co_return std::move(answer.error());
  }
  if (answer->status < 200 || answer->status > 299) {
    const std::string status = answer->reason.empty()
                                   ? fmt::format("{}", answer->status)
                                   : fmt::format("{} {}", answer->status, answer->reason);
    co_return base::Error::of_kind(base::ErrorKind::Other, fmt::runtime(ADDRESS_ANSWERED),
                                   provider.jwks_uri, status);
  }
  base::Result<ProviderKeys> keys = ProviderKeys::read(answer->body);
  if (!keys) {
    co_return std::move(keys.error()).context(fmt::runtime(PARSING_ADDRESS), provider.jwks_uri);
  }
  co_return std::move(*keys);
}

// Reads no claim: success says that one of `keys` signed these bytes, not that the token is
// current or meant for this application.
base::Result<void> check_id_token_signature(std::string_view token, const ProviderKeys& keys) {
  auto parts = split_token(token);
  if (!parts) {
    return std::move(parts.error());
  }
  if (!parts->signature || parts->signature->empty()) {
    return base::refusal(base::ErrorKind::InvalidData, ID_TOKEN_UNSIGNED);
  }
  auto header = decode_part(parts->header);
  if (!header) {
    return std::move(header.error()).context(fmt::runtime(READING_ID_TOKEN_HEADER));
  }
  const auto alg = header->is_object() ? header->find("alg") : header->end();
  if (alg == header->end() || !alg->is_string()) {
    return base::refusal(base::ErrorKind::InvalidData, detail::MISSING_FIELD, "alg")
        .context(fmt::runtime(READING_ID_TOKEN_HEADER));
  }
  const std::string algorithm = alg->get<std::string>();
  // "none" and the secret-keyed HMAC forms prove nothing about the provider.
  if (!crypto::is_supported_jws_algorithm(algorithm)) {
    return base::refusal(base::ErrorKind::InvalidData, ID_TOKEN_ALGORITHM, algorithm);
  }
  std::optional<std::string> kid;
  if (auto at = header->find("kid"); at != header->end() && at->is_string()) {
    kid = at->get<std::string>();
  }
  std::optional<base::Bytes> signature = crypto::decode_base64url(*parts->signature);
  if (!signature) {
    return base::refusal(base::ErrorKind::InvalidData, ID_TOKEN_BAD_SIGNATURE);
  }
  // The signature covers the encoded header, the dot and the encoded payload just as sent: with 20
  // and 50 characters that is the first 71. Encoding the decoded parts again could change the
  // bytes and fail a good signature.
  const std::string_view input = token.substr(0, parts->header.size() + 1 + parts->payload.size());
  bool any_key = false;
  for (const ProviderKeys::Key& key : keys.keys()) {
    // When the token names a `kid`, a key with another `kid` or none is passed over; otherwise
    // `kid` does not narrow the search. A key's own `alg`, where stated, must equal the token's.
    if ((kid && key.kid != kid) || (key.alg && *key.alg != algorithm)) {
      continue;
    }
    any_key = true;
    if (key.key.verifies(algorithm, base::as_bytes(input), *signature)) {
      return base::ok();
    }
  }
  // Tells a signature that failed under a fitting key from a set that holds no fitting key.
  return base::refusal(base::ErrorKind::InvalidData,
                       any_key ? ID_TOKEN_BAD_SIGNATURE : ID_TOKEN_UNKNOWN_KEY);
}

base::Result<SignInIdentity> verify_id_token_claims(std::string_view token, std::string_view issuer,
                                                    const SsoConfig& config, std::uint64_t now,
                                                    const std::optional<std::string>& nonce) {
  auto parts = split_token(token);
  if (!parts) {
    return std::move(parts.error());
  }
  // Follows the padding rule of `decode_part`, but step by step, so that a decoding failure and a
  // JSON failure each get their own context.
  std::string_view payload = parts->payload;
  while (payload.ends_with('=')) {
    payload.remove_suffix(1);
  }
  std::optional<base::Bytes> decoded = crypto::decode_base64url(payload);
  if (!decoded) {
    return base::refusal(base::ErrorKind::InvalidData, NOT_BASE64URL)
        .context(fmt::runtime(DECODING_ID_TOKEN));
  }
  auto json = detail::parse_json(base::as_text(*decoded));
  if (!json) {
    return std::move(json.error()).context(fmt::runtime(READING_ID_TOKEN_CLAIMS));
  }
  auto read = read_claims(*json);
  if (!read) {
    return std::move(read.error()).context(fmt::runtime(READING_ID_TOKEN_CLAIMS));
  }
  const Claims& claims = *read;

  // Trailing slashes are ignored on both sides; the rest must match exactly, letter case included.
  // The trimmed form also goes into the identity, so adding a slash to the setting later does not
  // make a known person look new.
  const std::string_view configured = without_trailing_slashes(issuer);
  if (without_trailing_slashes(claims.iss) != configured) {
    return base::refusal(base::ErrorKind::InvalidData, ID_TOKEN_OTHER_ISSUER, claims.iss, issuer);
  }
  if (std::find(claims.aud.begin(), claims.aud.end(), config.client_id) == claims.aud.end()) {
    return base::refusal(base::ErrorKind::InvalidData, ID_TOKEN_OTHER_APPLICATION);
  }
  if (claims.azp && *claims.azp != config.client_id) {
    return base::refusal(base::ErrorKind::InvalidData, ID_TOKEN_OTHER_APPLICATION);
  }
  // With a nonce given, a token without one is refused too, since an empty optional does not equal
  // a filled one. With none given, the token's nonce is ignored.
  if (nonce && claims.nonce != nonce) {
    return base::refusal(base::ErrorKind::InvalidData, ID_TOKEN_OTHER_SIGN_IN);
  }
  // The sum stops at the largest value instead of wrapping, so an `exp` near the 64-bit limit does
  // not come out as long past. If the leeway were 60, an `exp` of 1000 would pass at 1060 and fail
  // at 1061.
  if (base::saturating_add(claims.exp, ID_TOKEN_LEEWAY_SECONDS) < now) {
    return base::refusal(base::ErrorKind::InvalidData, ID_TOKEN_EXPIRED);
  }
  if (claims.sub.empty() || claims.sub.size() > MAX_SUBJECT_BYTES) {
    return base::refusal(base::ErrorKind::InvalidData, ID_TOKEN_NO_SUBJECT);
  }
  if (!config.allowed_tenants.empty()) {
    if (!claims.tid) {
      return base::refusal(base::ErrorKind::InvalidData, ID_TOKEN_NO_TENANT);
    }
    if (std::none_of(config.allowed_tenants.begin(), config.allowed_tenants.end(),
                     [&](const std::string& allowed) {
                       return base::ascii_equal_ignoring_case(allowed, *claims.tid);
                     })) {
      return base::refusal(base::ErrorKind::InvalidData, ID_TOKEN_TENANT_NOT_ALLOWED, *claims.tid);
    }
  }
  // The first claim present decides.
  const std::optional<bool> verified =
      claims.email_verified ? claims.email_verified : claims.xms_edov;
  // A claim of false refuses outright; neither a tenant list nor `allow_unverified_email`
  // overrides it.
  if (verified && !*verified) {
    return base::refusal(base::ErrorKind::InvalidData, EMAIL_NOT_VERIFIED);
  }
  // With no claim either way, a tenant list (already matched above) or `allow_unverified_email`
  // lets the address through.
  if (!verified && config.allowed_tenants.empty() && !config.allow_unverified_email) {
    return base::refusal(base::ErrorKind::InvalidData, EMAIL_VERIFICATION_UNKNOWN);
  }
  const std::optional<std::string> address = address_of(claims, config);
  if (!address) {
    return base::refusal(base::ErrorKind::InvalidData, ID_TOKEN_NO_EMAIL);
  }
  auto email = mesh::parse_email_address(*address);
  if (!email) {
    return std::move(email.error());
  }
  return SignInIdentity{std::move(*email), claims.name.value_or(""), std::string(configured),
                        claims.sub};
}

// The signature comes first, so a refusal about a claim, such as an expired token, is given only
// for a token that one of `keys` signed.
base::Result<SignInIdentity> verify_id_token(std::string_view token, const ProviderKeys& keys,
                                             std::string_view issuer, const SsoConfig& config,
                                             std::uint64_t now,
                                             const std::optional<std::string>& nonce) {
  if (auto signed_ = check_id_token_signature(token, keys); !signed_) {
    return std::move(signed_.error());
  }
  return verify_id_token_claims(token, issuer, config, now, nonce);
}

std::uint64_t unix_now_seconds(const base::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  // A clock set before 1970 gives 0, where the cast to unsigned would give a huge number.
  // Otherwise part seconds are dropped: 1.9 s gives 1.
  if (since.count() < 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

} // namespace quorvel::control
