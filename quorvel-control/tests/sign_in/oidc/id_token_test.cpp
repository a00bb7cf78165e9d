/*
 * Exercises the two halves of the ID token check: the claims against a network's settings, and the
 * signature against the provider's published keys. The claims tests change single claims of a good
 * set, wrap them in a token with a made-up signature, and check them at a fixed time. The
 * signature tests let the provider sign, fetch its key set through the fixture's client, and
 * compare by the system clock. verify_id_token() is shown once on a good token; the refusals go to
 * check_id_token_signature(), which needs neither settings nor time.
 */
#include "quorvel/control/sign_in/oidc/id_token.h"

#include "oidc_fixture.h"

#include "quorvel/crypto/base64url.h"

#include "quorvel/base/testing/outcome.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace quorvel::control {
namespace {

using base::testing::outcome_of;
using nlohmann::json;

// A fixed time lets the tests set expiry exactly to the second.
constexpr std::uint64_t NOW_S = 1'800'000'000;

// A token of the given claims as the payload, unsigned; the claims checks do not look further.
std::string unsigned_token(const json& claims, std::string_view padding = "") {
  // Only the middle part varies. `padding` is put behind the payload to show that a token with "="
  // there is still read.
  return "eyJhbGciOiJub25lIn0." + crypto::base64url(base::as_bytes(claims.dump())) +
         std::string(padding) + ".c2ln";
}

class IdTokenClaimsTest : public testing::OidcTest {
protected:
  // Without a nonce none is expected, and whatever the token carries is ignored.
  base::Result<SignInIdentity> check(const json& claims,
                                     const std::optional<std::string>& nonce = std::nullopt) {
    return verify_id_token_claims(unsigned_token(claims), config_.issuer, config_, NOW_S, nonce);
  }
  // Turns the result into plain strings, so one comparison covers both an address and a refusal.
  std::expected<std::string, std::string> email_of(const json& claims) {
    auto identity = check(claims);
    if (!identity) {
      return std::unexpected(identity.error().chain_text());
    }
    return identity->email;
  }

  // The base class's provider_ exists before this is initialized. Tests patch copies of it to
  // break one thing at a time.
  json good_ = provider_.claims(NOW_S);
};

TEST_F(IdTokenClaimsTest, AGoodTokenGivesTheIdentityUnderTheConfiguredIssuer) {
  // The configured issuer gets a trailing slash that the token's does not have. They still match,
  // and the identity carries the form without it.
  config_.issuer = provider_.issuer() + "/";
  // Surrounding spaces and letter case must not make two people of one address.
  good_["email"] = "  Ada@Example.COM ";
  auto identity = verify_id_token_claims(unsigned_token(good_, "=="), config_.issuer, config_,
                                         NOW_S, std::nullopt);
  ASSERT_TRUE(identity) << identity.error().chain_text();
  EXPECT_EQ(identity->issuer, provider_.issuer());
  EXPECT_EQ(identity->subject, "subject-1");
  EXPECT_EQ(identity->email, "ada@example.com");
  EXPECT_EQ(identity->name, "Ada Lovelace");

  // Two parts and the array form read the same.
  const std::string payload = crypto::base64url(base::as_bytes(good_.dump()));
  EXPECT_TRUE(verify_id_token_claims("x." + payload, config_.issuer, config_, NOW_S, std::nullopt));
  // Here the claims go by position instead of by name. The `true` is the verification claim,
  // without which the address would be refused; the nulls leave optional claims unset, so the name
  // comes out empty.
  const json array =
      json::array({good_["iss"], good_["sub"], good_["aud"], nullptr, good_["exp"], good_["email"],
                   true, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
  auto from_array = check(array);
  ASSERT_TRUE(from_array) << from_array.error().chain_text();
  EXPECT_EQ(from_array->name, "");
}

TEST_F(IdTokenClaimsTest, RefusesTokensInTheOrderOfTheChecks) {
  struct Case {
    const char* name;
    // Applied as a merge patch, in which null removes the claim: `{"sub", nullptr}` tests a token
    // without a subject, not one with a null subject.
    json patch;
    std::string want;
    // The nonce the sign-in expects, not the one in the token.
    std::optional<std::string> nonce = std::nullopt;
  };
  const std::string issuer = provider_.issuer();
  // Absent, wrong and wrongly typed claims are told apart. For `email_verified`, false or "yes"
  // means not verified, a missing claim means unknown, and the number 1 fails while the claims are
  // read. `xms_edov` cannot overrule an explicit false. Being in the audience list does not help
  // when `azp` names another party. Expiry has 60 s of leeway, so 61 s is the first age refused; a
  // subject may have 1 to 255 bytes.
  const Case cases[] = {
      {"another issuer",
       {{"iss", "https://evil.example"}},
       fmt::format("the ID token is from https://evil.example, not {}", issuer)},
      {"another audience", {{"aud", "someone-else"}}, std::string(ID_TOKEN_OTHER_APPLICATION)},
      {"audience list without us", {{"aud", {"a", "b"}}}, std::string(ID_TOKEN_OTHER_APPLICATION)},
      {"audience a number",
       {{"aud", 5}},
       std::string("reading the ID token's claims: data did not match any variant of untagged enum "
                   "Audience")},
      {"another authorised party",
       {{"aud", {"x", testing::OIDC_CLIENT_ID}}, {"azp", "x"}},
       std::string(ID_TOKEN_OTHER_APPLICATION)},
      {"no nonce when one is expected",
       {{"nonce", nullptr}},
       std::string(ID_TOKEN_OTHER_SIGN_IN),
       "n-1"},
      {"another nonce", {{"nonce", "n-2"}}, std::string(ID_TOKEN_OTHER_SIGN_IN), "n-1"},
      {"expired 61 s ago", {{"exp", NOW_S - 61}}, std::string(ID_TOKEN_EXPIRED)},
      {"empty subject", {{"sub", ""}}, std::string(ID_TOKEN_NO_SUBJECT)},
      {"subject of 256 bytes", {{"sub", std::string(256, 's')}}, std::string(ID_TOKEN_NO_SUBJECT)},
      {"no subject",
       {{"sub", nullptr}},
       std::string("reading the ID token's claims: missing field `sub`")},
      {"e-mail not verified", {{"email_verified", false}}, std::string(EMAIL_NOT_VERIFIED)},
      {"verified as yes", {{"email_verified", "yes"}}, std::string(EMAIL_NOT_VERIFIED)},
      {"verified false beats xms_edov",
       {{"email_verified", false}, {"xms_edov", true}},
       std::string(EMAIL_NOT_VERIFIED)},
      {"verification unknown",
       {{"email_verified", nullptr}},
       std::string(EMAIL_VERIFICATION_UNKNOWN)},
      {"verified a number",
       {{"email_verified", 1}},
       std::string("reading the ID token's claims: data did not match any variant of untagged enum "
                   "Verified")},
      {"no address", {{"email", nullptr}}, std::string(ID_TOKEN_NO_EMAIL)},
      {"no address shape", {{"email", "ada"}}, "invalid email address ada"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, or the patches would pile up and a later row could fail for an
    // earlier reason.
    json claims = good_;
    claims.merge_patch(c.patch);
    EXPECT_EQ(outcome_of(check(claims, c.nonce)), std::unexpected(c.want));
  }
}

TEST_F(IdTokenClaimsTest, PassesAtTheEdgesOfEachCheck) {
  struct Case {
    const char* name;
    json patch;
    std::optional<std::string> nonce = std::nullopt;
  };
  // The accepted neighbours of the refusals above: 60 s instead of 61, 255 bytes instead of 256.
  // The largest expiry guards against overflow: adding the 60 s of leeway to it in 64 bits would
  // wrap round to 59 and make the token look long expired. The texts "True" and "TRUE" count as
  // true in any letter case, and `xms_edov` decides when `email_verified` is missing.
  const Case cases[] = {
      {"expired 60 s ago", {{"exp", NOW_S - 60}}},
      {"expiry at the largest number", {{"exp", std::numeric_limits<std::uint64_t>::max()}}},
      {"audience list with us", {{"aud", {"a", testing::OIDC_CLIENT_ID}}}},
      {"authorised party is us", {{"azp", testing::OIDC_CLIENT_ID}}},
      {"any nonce when none is expected", {{"nonce", "whatever"}}},
      {"the expected nonce", {{"nonce", "n-1"}}, "n-1"},
      {"subject of 255 bytes", {{"sub", std::string(255, 's')}}},
      {"verified as the text True", {{"email_verified", "True"}}},
      {"verified by xms_edov alone", {{"email_verified", nullptr}, {"xms_edov", "TRUE"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json claims = good_;
    claims.merge_patch(c.patch);
    auto identity = check(claims, c.nonce);
    // gtest evaluates the streamed text only on failure, so error() is not called on a good
    // identity.
    EXPECT_TRUE(identity) << identity.error().chain_text();
  }
}

TEST_F(IdTokenClaimsTest, TenantsAndUserNamesAsTheNetworkAllows) {
  json unverified = good_;
  // With default settings this token would be refused because its verification is unknown, so each
  // acceptance below is owed to the setting just changed.
  unverified.erase("email_verified");
  unverified["tid"] = "ABCDEF-1";

  // Allowed tenants stand in for the verification claim; the tenant's letter case is no matter.
  config_.allowed_tenants = {"abcdef-1"};
  EXPECT_EQ(email_of(unverified), "ada@example.com");
  unverified["tid"] = "other";
  EXPECT_EQ(email_of(unverified),
            std::unexpected(std::string(
                "the ID token is from tenant other, which is not allowed for this network")));
  // Once tenants are listed, a token that names none is refused with an error of its own.
  unverified.erase("tid");
  EXPECT_EQ(email_of(unverified), std::unexpected(std::string(ID_TOKEN_NO_TENANT)));

  // The list has to go first: while it is set, the missing tenant would still refuse the token.
  config_.allowed_tenants.clear();
  config_.allow_unverified_email = true;
  EXPECT_EQ(email_of(unverified), "ada@example.com");

  json named = good_;
  // `email_verified` stays true, so only the missing address is at stake.
  named.erase("email");
  named["preferred_username"] = "ada";
  named["upn"] = "ada@upn.example";
  // The user name stands in only when the network takes user names, and only with an "@"; a
  // preferred name without one does not fall back to the upn.
  EXPECT_EQ(email_of(named), std::unexpected(std::string(ID_TOKEN_NO_EMAIL)));
  config_.accept_username = true;
  EXPECT_EQ(email_of(named), std::unexpected(std::string(ID_TOKEN_NO_EMAIL)));
  // With no preferred name at all, the upn is used; a preferred name without "@" had blocked it.
  named.erase("preferred_username");
  EXPECT_EQ(email_of(named), "ada@upn.example");
}

TEST_F(IdTokenClaimsTest, ShapeAndEncodingComeFirst) {
  EXPECT_EQ(outcome_of(verify_id_token_claims("no-dots", config_.issuer, config_, NOW_S, {})),
            std::unexpected(std::string(ID_TOKEN_NOT_JWT)));
  // "*" is not in the base64url alphabet, so this fails before any JSON is read.
  EXPECT_EQ(outcome_of(verify_id_token_claims("a.b*c.d", config_.issuer, config_, NOW_S, {})),
            std::unexpected(std::string("decoding the ID token: not base64url")));
  // Good claims with something after them: the reader has to take the whole payload, not just the
  // first JSON value.
  const std::string trailing = "a." + crypto::base64url(base::as_bytes(good_.dump() + " 1")) + ".s";
  auto read = verify_id_token_claims(trailing, config_.issuer, config_, NOW_S, {});
  ASSERT_FALSE(read);
  // Only the outer message is compared; the parser's own words behind it are left open.
  EXPECT_EQ(read.error().chain().front(), READING_ID_TOKEN_CLAIMS);
}

class IdTokenSignatureTest : public testing::OidcTest {
protected:
  base::Result<ProviderKeys> keys() {
    // The discovered provider is a temporary that lives to the end of this statement. That is long
    // enough, because the outer run() finishes the fetch before it returns.
    return run(fetch_provider_keys(*client_, *run(discover_oidc_provider(*client_, config_))));
  }
  // Made for the present time, as these tests verify by the system clock and not by NOW_S.
  json claims_ = provider_.claims(unix_now_seconds(base::SystemClock::instance()));
};

TEST_F(IdTokenSignatureTest, TheProvidersOwnSignatureIsTakenAndNothingElse) {
  base::Result<ProviderKeys> set = keys();
  ASSERT_TRUE(set) << set.error().chain_text();
  ASSERT_EQ(set->keys().size(), 1u);
  const std::string token = provider_.sign(claims_);
  auto identity = verify_id_token(token, *set, config_.issuer, config_,
                                  unix_now_seconds(base::SystemClock::instance()), std::nullopt);
  ASSERT_TRUE(identity) << identity.error().chain_text();
  EXPECT_EQ(identity->email, "ada@example.com");

  // The same claims with a changed byte, signed by another provider's key, unsigned, or under
  // an algorithm that proves nothing.
  std::string changed = token;
  // Flips the lowest bit of the payload's fifth character. The signature covers the encoded text,
  // so one bit is enough to break it.
  changed[changed.find('.') + 5] ^= 1;
  base::testing::TempFolder elsewhere;
  // A second provider with a folder of its own. Its token is refused for the signature and not for
  // an unknown key, so it gets as far as the check with the real key.
  testing::OidcProvider stranger(elsewhere.path());
  const std::string header = token.substr(0, token.find('.'));
  // Everything between the first and the last dot; the two dots account for the + 1 and the - 1.
  const std::string payload = token.substr(header.size() + 1, token.rfind('.') - header.size() - 1);
  // Puts a forged header before the genuine payload. The signature is a filler, since these tokens
  // have to be refused for what the header says.
  auto with_header = [&](const json& h) {
    return crypto::base64url(base::as_bytes(h.dump())) + "." + payload + ".c2ln";
  };
  struct Case {
    const char* name;
    std::string token;
    std::string want;
  };
  // A missing and an empty signature count alike as unsigned, though the claims check alone takes
  // a token of two parts. The algorithm is judged before the key: HS256 is refused even with a
  // known key ID. A known ID under RS384 is reported as an unknown key, because a key serves only
  // its own algorithm.
  const Case cases[] = {
      {"a changed claim", changed, std::string(ID_TOKEN_BAD_SIGNATURE)},
      {"another provider's key", stranger.sign(claims_), std::string(ID_TOKEN_BAD_SIGNATURE)},
      {"no signature part", header + "." + payload, std::string(ID_TOKEN_UNSIGNED)},
      {"an empty signature", header + "." + payload + ".", std::string(ID_TOKEN_UNSIGNED)},
      {"alg none", with_header({{"alg", "none"}}),
       std::string("the ID token is signed with none, which the control plane does not accept")},
      {"alg HS256", with_header({{"alg", "HS256"}, {"kid", testing::OIDC_KEY_ID}}),
       std::string("the ID token is signed with HS256, which the control plane does not accept")},
      {"a key the set does not hold", with_header({{"alg", "RS256"}, {"kid", "other"}}),
       std::string(ID_TOKEN_UNKNOWN_KEY)},
      {"an algorithm the key is not for",
       with_header({{"alg", "RS384"}, {"kid", testing::OIDC_KEY_ID}}),
       std::string(ID_TOKEN_UNKNOWN_KEY)},
      {"no algorithm", with_header({{"kid", testing::OIDC_KEY_ID}}),
       std::string("reading the ID token's header: missing field `alg`")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome_of(check_id_token_signature(c.token, *set)), std::unexpected(c.want));
  }
}

TEST_F(IdTokenSignatureTest, KeysOfOtherKindsAreLeftOutOfTheSet) {
  json set = provider_.key_set();
  // A copy of the signing key, so apart from its ID only `use` tells it from one that may verify
  // tokens.
  json encryption = set["keys"][0];
  encryption["use"] = "enc";
  encryption["kid"] = "enc-1";
  set["keys"].push_back(encryption);
  // A symmetric key, then an RSA entry without a key ID and with a tiny modulus. Such entries are
  // skipped and do not make the whole set fail.
  set["keys"].push_back({{"kty", "oct"}, {"k", "c2VjcmV0"}});
  set["keys"].push_back({{"kty", "RSA"}, {"n", "AQAB"}, {"e", "AQAB"}});
  provider_.script(testing::JWKS_PATH, testing::ScriptedAnswer{200, set.dump(), {}});
  base::Result<ProviderKeys> read = keys();
  ASSERT_TRUE(read) << read.error().chain_text();
  ASSERT_EQ(read->keys().size(), 1u);
  EXPECT_EQ(read->keys()[0].kid, testing::OIDC_KEY_ID);

  // A `keys` that is no list is reported in the same words as a missing one.
  provider_.script(testing::JWKS_PATH, testing::ScriptedAnswer{200, R"({"keys":5})", {}});
  read = keys();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().chain_text(),
            fmt::format("parsing {}/jwks: missing field `keys`", provider_.issuer()));
}

} // namespace
} // namespace quorvel::control
