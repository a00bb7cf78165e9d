/*
 * Exercises the sign-in through the browser: building the authorization URL, accepting the
 * loopback address, cleaning failure texts, and trading the returned code for an identity. The
 * first three are plain functions, tested on fixed inputs. The exchange runs against the fixture's
 * provider, with one AuthorizationRequest made in the constructor: the provider approves its URL
 * and gives a code, and finish() holds the browser's return and the ID token against that same
 * request's state, nonce and verifier.
 */
#include "quorvel/control/sign_in/oidc/browser_sign_in.h"

#include "oidc_fixture.h"

#include "quorvel/base/testing/outcome.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>

namespace quorvel::control {
namespace {

using base::testing::outcome_of;
using nlohmann::json;
using testing::query_value;

// came_back() reports this address by default, and the token request has to repeat it unchanged as
// `redirect_uri`.
constexpr std::string_view REDIRECT = "http://127.0.0.1:53682/quorvel";

TEST(AuthorizationUrl, CarriesFreshSecretsAndTheChallengeAfterTheEndpointsQuery) {
  // The authorization endpoint already has a query, so the builder has to go on with "&" instead
  // of a second "?".
  Provider provider{"https://login.example", std::nullopt,
                    "https://login.example/authorize?tenant=a", "https://login.example/token",
                    "https://login.example/keys"};
  SsoConfig config;
  // The space shows the form encoding: "app 1" has to come out as "app+1".
  config.client_id = "app 1";
  auto first = build_authorization_url(provider, config);
  auto second = build_authorization_url(provider, config);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->state.size(), 32u);
  EXPECT_EQ(first->nonce.size(), 32u);
  // 43 characters is the shortest verifier PKCE permits, and what 32 bytes come to in unpadded
  // base64url (256 bits / 6, rounded up).
  EXPECT_EQ(first->verifier.size(), 43u);
  // Equal inputs must still give new values: with a repeated state or nonce, the return of one
  // sign-in could pass for that of another.
  EXPECT_NE(first->state, second->state);
  EXPECT_NE(first->nonce, second->nonce);
  EXPECT_NE(first->verifier, second->verifier);
  // Comparing the whole URL fixes the order of the parameters and shows that it carries the
  // challenge but not the verifier.
  EXPECT_EQ(first->url,
            fmt::format("https://login.example/authorize?tenant=a&response_type=code&client_id="
                        "app+1&scope=openid+email+profile&state={}&nonce={}&code_challenge={}&"
                        "code_challenge_method=S256",
                        first->state, first->nonce, pkce_challenge(first->verifier)));

  config.domain_hint = "example.com";
  provider.authorization_endpoint = "https://login.example/authorize";
  auto hinted = build_authorization_url(provider, config);
  ASSERT_TRUE(hinted);
  EXPECT_TRUE(hinted->url.starts_with("https://login.example/authorize?response_type=code&"));
  EXPECT_TRUE(hinted->url.ends_with("&domain_hint=example.com"));
  // No `redirect_uri` goes into this URL; the address arrives with the browser's return and is
  // passed on to the token request.
  EXPECT_EQ(query_value(hinted->url, "redirect_uri"), "");

  provider.authorization_endpoint.reset();
  EXPECT_EQ(outcome_of(build_authorization_url(provider, config)),
            std::unexpected(std::string(
                "https://login.example does not offer signing in through the browser")));
  provider.authorization_endpoint = "/authorize";
  EXPECT_EQ(
      outcome_of(build_authorization_url(provider, config)),
      std::unexpected(std::string("the authorization endpoint /authorize: not an absolute URL")));
}

// The URL test calls pkce_challenge() on both sides of its comparison and would miss a wrong hash
// or encoding; this fixed pair does not.
TEST(AuthorizationUrl, TheChallengeIsTheS256OfTheVerifier) {
  // The worked example of the PKCE standard.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(LoopbackRedirect, OnlyThisComputersAddressOnTheRegisteredPort) {
  struct Case {
    std::string_view redirect;
    // 0 takes whatever valid port the redirect names; another value has to equal it.
    std::uint16_t registered;
    bool want;
  };
  // The port is compared as a number, so 053682 equals 53682, and it has to lie from 1 to 65535
  // even where no port is registered. 70000 would turn into 4464 if it were cut to 16 bits.
  // Scheme, host and path get no such leeway: "localhost", a trailing slash or an added query is
  // enough for a refusal.
  const Case cases[] = {
      {"http://127.0.0.1:53682/quorvel", 0, true},
      {"http://127.0.0.1:53682/quorvel", 53682, true},
      {"http://127.0.0.1:053682/quorvel", 53682, true},
      {"http://127.0.0.1:53682/quorvel", 8080, false},
      {"http://127.0.0.1:0/quorvel", 0, false},
      {"http://127.0.0.1:70000/quorvel", 0, false},
      {"http://127.0.0.1:/quorvel", 0, false},
      {"http://localhost:53682/quorvel", 0, false},
      {"http://127.0.0.1:53682/quorvel/", 0, false},
      {"http://127.0.0.1:53682/other", 0, false},
      {"http://127.0.0.1:53682/quorvel?x=1", 0, false},
      {"https://127.0.0.1:53682/quorvel", 0, false},
      {"http://127.0.0.1:5368a/quorvel", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loopback_redirect_matches(c.redirect, c.registered), c.want)
        << c.redirect << " " << c.registered;
  }
}

TEST(BrowserFailure, DropsControlsAndCutsAtACharacterBoundary) {
  const std::string long_text = "line one\nline two\r" + std::string(500, 'x');
  const std::string cleaned = clean_browser_failure(long_text);
  // The newline and the carriage return vanish without a space in their place and do not count
  // towards the limit: the 16 bytes of the two lines leave room for 184 of the 500 "x".
  EXPECT_EQ(cleaned, "line oneline two" + std::string(200 - 16, 'x'));
  // "é" is two bytes: the 101st would end past 200 bytes.
  std::string accents;
  for (int i = 0; i < 101; ++i) {
    accents += "\xc3\xa9";
  }
  EXPECT_EQ(clean_browser_failure(accents).size(), 200u);
  // C2 85 is the control character U+0085 in UTF-8 and 7F is DEL; both bytes of the first have to
  // go. The literal is split because a "b" right after \x85 would be read as one more hex digit.
  EXPECT_EQ(clean_browser_failure("a\xc2\x85"
                                  "b\x7f"),
            "ab");
}

class BrowserSignInTest : public testing::OidcTest {
protected:
  // The base class's constructor has already filled client_ and config_, so discovery can run
  // here.
  BrowserSignInTest() {
    auto discovered = run(discover_oidc_provider(*client_, config_));
    EXPECT_TRUE(discovered) << discovered.error().chain_text();
    provider_doc_ = *discovered;
    auto request = build_authorization_url(provider_doc_, config_);
    EXPECT_TRUE(request);
    request_ = *request;
  }

  base::Result<SignInIdentity> finish(proto::BrowserReturn back) {
    return run(finish_browser_sign_in(*client_, provider_doc_, config_, request_, std::move(back),
                                      unix_now_seconds(base::SystemClock::instance())));
  }
  // The state is the pending request's own, so a refusal can only stem from the code, the address
  // or the provider's answer.
  proto::BrowserReturn came_back(std::string code, std::string_view redirect = REDIRECT) {
    return {proto::BrowserReturn::Code{std::move(code), request_.state, std::string(redirect)}};
  }

  Provider provider_doc_;
  AuthorizationRequest request_;
};

TEST_F(BrowserSignInTest, TheCodeFromTheBrowserSignsThePersonIn) {
  // Set after the URL was built; finish() reads config_ when it is called, so the secret shows up
  // in the token request below.
  config_.client_secret = "secret-1";
  const std::string code = provider_.approve(request_.url);
  base::Result<SignInIdentity> identity = finish(came_back(code));
  ASSERT_TRUE(identity) << identity.error().chain_text();
  EXPECT_EQ(identity->email, "ada@example.com");

  const auto posted = provider_.requests(testing::TOKEN_PATH);
  ASSERT_EQ(posted.size(), 1u);
  // The verifier leaves the control plane here for the first time; the provider can hash it and
  // compare it with the challenge from the URL.
  EXPECT_EQ(posted[0].form(), (FormPairs{{"client_id", std::string(testing::OIDC_CLIENT_ID)},
                                         {"client_secret", "secret-1"},
                                         {"grant_type", "authorization_code"},
                                         {"code", code},
                                         {"redirect_uri", std::string(REDIRECT)},
                                         {"code_verifier", request_.verifier}}));
}

TEST_F(BrowserSignInTest, RefusesReturnsAndAnswersThatDoNotHold) {
  const std::string code = provider_.approve(request_.url);
  // The provider's token for the right code, but with another sign-in's nonce.
  json other_nonce = provider_.claims(unix_now_seconds(base::SystemClock::instance()));
  other_nonce["nonce"] = "another";
  struct Case {
    const char* name;
    proto::BrowserReturn back;
    // Empty for the rows that have to fail before the token endpoint is asked. An answer scripted
    // there would stay queued and be given to a later row.
    std::optional<testing::ScriptedAnswer> token_answer;
    std::string want;
  };
  // The first three rows fail on the return itself. The other three carry the right state and
  // address, so the scripted answer decides: a refusal, an answer without an ID token, and a
  // properly signed token whose nonce belongs to another sign-in.
  const Case cases[] = {
      {"the browser failed",
       {proto::BrowserReturn::Failed{"access_denied:\nthe user said no"}},
       std::nullopt,
       "sign-in did not finish: access_denied:the user said no"},
      {"another sign-in's state",
       {proto::BrowserReturn::Code{code, "old-state", std::string(REDIRECT)}},
       std::nullopt,
       std::string(BROWSER_FROM_OTHER_SIGN_IN)},
      {"back to another host", came_back(code, "http://localhost:53682/quorvel"), std::nullopt,
       std::string(
           "the browser was to come back to this computer, not to http://localhost:53682/quorvel")},
      {"the provider refuses", came_back(code),
       testing::provider_error(400, "invalid_grant", "code used"),
       "the identity provider refused the sign-in: invalid_grant (code used)"},
      {"no ID token", came_back(code), testing::ScriptedAnswer{200, R"({"access_token":"a"})", {}},
       std::string(NO_ID_TOKEN)},
      {"another sign-in's token", came_back(code),
       testing::ScriptedAnswer{200, json{{"id_token", provider_.sign(other_nonce)}}.dump(), {}},
       std::string(ID_TOKEN_OTHER_SIGN_IN)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.token_answer) {
      provider_.script(testing::TOKEN_PATH, *c.token_answer);
    }
    EXPECT_EQ(outcome_of(finish(c.back)), std::unexpected(c.want));
  }
  // Only the three whose return held asked the provider.
  EXPECT_EQ(provider_.requests(testing::TOKEN_PATH).size(), 3u);
}

} // namespace
} // namespace quorvel::control
