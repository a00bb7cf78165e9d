/*
 * Exercises provider discovery, the form post to the token endpoint, the reading of provider
 * errors and the shared HTTP client, mostly against a local provider with a certificate authority
 * of its own. A test scripts the answer for a path, calls the client code through `run`, and then
 * compares the result and often the requests that reached the provider. Those requests add up over
 * a whole test, so a count at the end covers its earlier steps too. Failures are compared by their
 * chain of texts: in full where the wording is fixed, otherwise by the start or the outermost
 * text.
 */
#include "quorvel/control/sign_in/oidc/oidc_provider.h"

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
using testing::ScriptedAnswer;

// Written out here instead of taken from `DISCOVERY_PATH`, so a changed constant in the client
// code shows up as a request at the wrong path.
constexpr std::string_view WELL_KNOWN = "/.well-known/openid-configuration";

class DiscoveryTest : public testing::OidcTest {
protected:
  // Reads `config_` at the time of the call, so a test changes `config_.issuer` first and calls
  // this afterwards.
  base::Result<Provider> discover() { return run(discover_oidc_provider(*client_, config_)); }
  // The address that error texts name. It is built from the provider's own issuer, so it fits only
  // while `config_.issuer` points at that provider.
  std::string discovery_address() const { return provider_.issuer() + std::string(DISCOVERY_PATH); }
};

TEST_F(DiscoveryTest, FindsTheProvidersEndpointsUnderItsIssuer) {
  // Three slashes go before the document's path is added; the document's one slash is no
  // difference either.
  config_.issuer = provider_.issuer() + "///";
  json document = provider_.discovery();
  // The document's issuer differs from the configured one by slashes only: the configuration ends
  // in three, the document in one. The comparison has to leave trailing slashes out on both sides.
  document["issuer"] = provider_.issuer() + "/";
  provider_.script(WELL_KNOWN, ScriptedAnswer{200, document.dump(), {}});

  base::Result<Provider> provider = discover();
  ASSERT_TRUE(provider) << provider.error().chain_text();
  // The issuer is given back as the document spells it, with its slash, and not as it was
  // configured.
  EXPECT_EQ(provider->issuer, provider_.issuer() + "/");
  EXPECT_EQ(provider->token_endpoint, provider_.issuer() + "/token");
  EXPECT_EQ(provider->authorization_endpoint, provider_.issuer() + "/authorize");
  EXPECT_EQ(provider->device_authorization_endpoint, provider_.issuer() + "/device");
  EXPECT_EQ(provider->jwks_uri, provider_.issuer() + "/jwks");

  const auto asked = provider_.requests(WELL_KNOWN);
  // Exactly one request: the slashes are taken off before asking, not by trying several addresses.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "GET");
  EXPECT_EQ(asked[0].target, WELL_KNOWN);
  EXPECT_EQ(asked[0].headers.at("accept"), "application/json");
  EXPECT_EQ(asked[0].headers.at("user-agent"), OIDC_USER_AGENT);
}

// An array is read by position, in the order of the fields of `Provider`, so moving a field there
// changes what such a document means. The two nulls become empty optionals: a provider without
// authorization and device endpoints is still accepted, whereas the token endpoint and the key set
// are required, as the next test shows.
TEST_F(DiscoveryTest, ReadsTheDocumentAsAnArrayAndWithoutSignInEndpoints) {
  const std::string issuer = provider_.issuer();
  provider_.script(
      WELL_KNOWN,
      ScriptedAnswer{
          200,
          json::array({issuer, nullptr, nullptr, issuer + "/token", issuer + "/jwks"}).dump(),
          {}});
  base::Result<Provider> provider = discover();
  ASSERT_TRUE(provider) << provider.error().chain_text();
  EXPECT_EQ(*provider,
            (Provider{issuer, std::nullopt, std::nullopt, issuer + "/token", issuer + "/jwks"}));
}

TEST_F(DiscoveryTest, RefusesDocumentsThatDoNotHold) {
  const std::string issuer = provider_.issuer();
  const std::string at = discovery_address();
  // Each call starts from a fresh copy of the valid document, so a case differs from it in one
  // field only and the expected text can have no other cause.
  auto changed = [&](const char* key, json value) {
    json document = provider_.discovery();
    document[key] = std::move(value);
    return ScriptedAnswer{200, document.dump(), {}};
  };
  auto without = [&](const char* key) {
    json document = provider_.discovery();
    document.erase(key);
    return ScriptedAnswer{200, document.dump(), {}};
  };
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    std::string want;
  };
  // Checks on shape name the address and the field, and checks on content name the offending
  // value. An empty `want` stands for a text whose end comes from the JSON parser; only its start,
  // up to the address, is compared.
  const Case cases[] = {
      {"another issuer", changed("issuer", "https://other.example"),
       fmt::format("the provider says its issuer is https://other.example, not {}", issuer)},
      {"no token endpoint", without("token_endpoint"),
       fmt::format("parsing {}: missing field `token_endpoint`", at)},
      {"no key set", without("jwks_uri"), fmt::format("parsing {}: missing field `jwks_uri`", at)},
      {"issuer not a text", changed("issuer", 7),
       fmt::format("parsing {}: invalid type for `issuer`: expected a string", at)},
      {"plain http device endpoint", changed("device_authorization_endpoint", "http://localhost/d"),
       "the identity provider gave a non-https URL: http://localhost/d"},
      {"plain http key set", changed("jwks_uri", "http://localhost/k"),
       "the identity provider gave a non-https URL: http://localhost/k"},
      {"not found", ScriptedAnswer{404, "{}", {}}, fmt::format("{} answered 404 Not Found", at)},
      {"text after the document", ScriptedAnswer{200, provider_.discovery().dump() + " x", {}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider_.script(WELL_KNOWN, c.answer);
    base::Result<Provider> provider = discover();
    ASSERT_FALSE(provider);
    if (c.want.empty()) {
      EXPECT_TRUE(provider.error().chain_text().starts_with(fmt::format("parsing {}: ", at)))
          << provider.error().chain_text();
    } else {
      EXPECT_EQ(provider.error().chain_text(), c.want);
    }
  }
}

TEST_F(DiscoveryTest, PlainHttpOnlyWhenAllowedAndOnlyToThisComputer) {
  // Both configurations have to outlive the table below, which holds pointers to them. `strict`
  // keeps the default, which does not allow plain http.
  SsoConfig strict;
  SsoConfig lenient;
  lenient.allow_http = true;
  struct Case {
    std::string_view url;
    const SsoConfig* config;
    std::expected<void, std::string> want;
  };
  const std::expected<void, std::string> yes;
  // The text arrives as an argument, so its format cannot be checked at compile time and needs
  // `fmt::runtime`.
  auto no = [](std::string_view text, std::string_view url) {
    return std::unexpected(fmt::format(fmt::runtime(text), url));
  };
  const Case cases[] = {
      {"https://login.example", &strict, yes},
      {"http://127.0.0.1:8080", &strict, no(NON_HTTPS_PROVIDER_URL, "http://127.0.0.1:8080")},
      {"HTTPS://login.example", &strict, no(NON_HTTPS_PROVIDER_URL, "HTTPS://login.example")},
      {"ftp://login.example", &lenient, no(NON_HTTPS_PROVIDER_URL, "ftp://login.example")},
      {"http://127.0.0.1:8080/realm", &lenient, yes},
      {"http://127.9.0.1/realm", &lenient, yes},
      {"http://[::1]:8080", &lenient, yes},
      {"http://localhost:8080", &lenient, yes},
      {"http://login.example", &lenient, no(PLAIN_HTTP_NOT_LOCAL, "http://login.example")},
      {"http://192.0.2.1", &lenient, no(PLAIN_HTTP_NOT_LOCAL, "http://192.0.2.1")},
      {"http://localhost.example", &lenient, no(PLAIN_HTTP_NOT_LOCAL, "http://localhost.example")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome_of(require_https_provider_url(c.url, *c.config)), c.want) << c.url;
  }

  // Refused before anything is asked.
  config_.issuer = "http://localhost:" + std::to_string(provider_.port());
  base::Result<Provider> provider = discover();
  ASSERT_FALSE(provider);
  EXPECT_EQ(provider.error().chain_text(),
            fmt::format("the identity provider gave a non-https URL: {}", config_.issuer));
  // The provider does listen on that port, so an empty list shows that the address was refused
  // before a connection could carry a request.
  EXPECT_TRUE(provider_.requests(WELL_KNOWN).empty());
}

TEST_F(DiscoveryTest, ReadsAnAnswerUpToTheLimitAndNoMore) {
  // The document padded with white space to exactly the limit, then one byte more.
  std::string document = provider_.discovery().dump();
  // Blanks after a JSON document are allowed, so the padding changes the size and nothing else.
  // `resize` would cut the text if the document were longer than the limit, so the limit has to
  // stay above the size of the fixture's document.
  document.resize(MAX_PROVIDER_ANSWER, ' ');
  provider_.script(WELL_KNOWN, ScriptedAnswer{200, document, {}});
  base::Result<Provider> provider = discover();
  EXPECT_TRUE(provider) << provider.error().chain_text();

  // One byte over the limit fails the whole read. The answer is not cut to size, although the
  // surplus is only a blank.
  document.push_back(' ');
  provider_.script(WELL_KNOWN, ScriptedAnswer{200, document, {}});
  provider = discover();
  ASSERT_FALSE(provider);
  EXPECT_EQ(provider.error().chain_text(),
            fmt::format("the answer from {} is too large", discovery_address()));
}

TEST_F(DiscoveryTest, FollowsRedirectsOnlyWithinTheSameServer) {
  const std::string issuer = provider_.issuer();
  const std::string port = std::to_string(provider_.port());
  auto redirect = [](std::string to) {
    return ScriptedAnswer{302, "", {{"location", to}}};
  };

  // A relative location is resolved against the address that was asked, so it stays on the same
  // server.
  provider_.script(WELL_KNOWN, redirect("/moved"));
  provider_.script("/moved", ScriptedAnswer{200, provider_.discovery().dump(), {}});
  base::Result<Provider> provider = discover();
  EXPECT_TRUE(provider) << provider.error().chain_text();

  // Another host name for the same machine, plain http on the same port, and another port.
  const std::vector<std::string> elsewhere = {"https://127.0.0.1:" + port + "/moved",
                                              "http://localhost:" + port + "/moved",
                                              "https://localhost:1/moved"};
  // Scheme, host and port must all agree. Each address changes one or more of them: the first only
  // the host name, the second only the scheme, the third the port. That they lead to the same
  // machine does not count.
  for (const std::string& to : elsewhere) {
    SCOPED_TRACE(to);
    provider_.script(WELL_KNOWN, redirect(to));
    provider = discover();
    ASSERT_FALSE(provider);
    EXPECT_EQ(provider.error().chain_text(),
              fmt::format("{} sent the request on to {}, which is not the same server",
                          discovery_address(), to));
  }

  // The loop scripts one answer more than there are redirects allowed: one for the first request
  // and one for each redirect followed. The last answer is therefore the redirect that goes over
  // the limit.
  for (int i = 0; i <= MAX_PROVIDER_REDIRECTS; ++i) {
    provider_.script(WELL_KNOWN, redirect(std::string(WELL_KNOWN)));
  }
  provider = discover();
  ASSERT_FALSE(provider);
  EXPECT_EQ(provider.error().chain_text(),
            fmt::format("{} sent the request on too many times", discovery_address()));
  // One request for the relative redirect, three for the refused ones, which were asked once each,
  // and `MAX_PROVIDER_REDIRECTS + 1` for the loop above.
  EXPECT_EQ(provider_.requests(WELL_KNOWN).size(), 1u + 3u + MAX_PROVIDER_REDIRECTS + 1u);
}

TEST_F(DiscoveryTest, AProviderThatTheAuthoritiesDoNotVouchForIsNotRead) {
  // A provider of another authority at the same name: the client's CA file does not hold it.
  base::testing::TempFolder elsewhere;
  // Made in its own folder, this provider gets an authority that `client_` was not given. The
  // folder is declared first so that it is removed only after the provider is gone.
  testing::OidcProvider stranger(elsewhere.path());
  config_.issuer = stranger.issuer();
  base::Result<Provider> provider = discover();
  ASSERT_FALSE(provider);
  // Only the outermost text is fixed; what follows it comes from the failed TLS handshake.
  const std::vector<std::string> chain = provider.error().chain();
  EXPECT_EQ(chain.front(),
            fmt::format("reading {}", stranger.issuer() + std::string(DISCOVERY_PATH)));
  // The handshake fails before any HTTP is sent, so the stranger never learns what was asked.
  EXPECT_TRUE(stranger.requests(WELL_KNOWN).empty());
}

class FormPostTest : public testing::OidcTest {};

TEST_F(FormPostTest, PostsThePairsInOrderAndGivesBackAnyStatus) {
  // The secret holds the characters that have a meaning in a form body: a blank becomes `+`, and
  // `&`, `=` and `+` become `%26`, `%3D` and `%2B`. Left as they are, they would split the secret
  // into further pairs.
  config_.client_secret = "s3cret &=+";
  const FormPairs form = add_client_credentials(
      config_,
      {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}, {"device_code", "a b/c"}});
  provider_.script(testing::TOKEN_PATH, testing::provider_error(400, "authorization_pending"));
  base::Result<ProviderReply> reply =
      run(post_form_to_provider(*client_, provider_.issuer() + "/token", form));
  ASSERT_TRUE(reply) << reply.error().chain_text();
  // A status of 400 is a reply and not a failure. A device sign-in that is still waiting is
  // answered this way, and the caller has to read the error code to know that it should ask again.
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(read_provider_error_reply(reply->json), "authorization_pending");

  const auto posted = provider_.requests(testing::TOKEN_PATH);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].method, "POST");
  EXPECT_EQ(posted[0].headers.at("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(posted[0].headers.at("accept"), "application/json");
  // The credentials come before the caller's pairs, and the pairs keep their order.
  EXPECT_EQ(posted[0].body,
            "client_id=quorvel-test-client&client_secret=s3cret+%26%3D%2B&grant_type=urn%3Aietf%"
            "3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=a+b%2Fc");
}

// Without a secret there is no `client_secret` pair at all, not one with an empty value.
TEST_F(FormPostTest, WithoutASecretOnlyTheClientIdIsSent) {
  EXPECT_EQ(add_client_credentials(config_, {{"scope", "openid email profile"}}),
            (FormPairs{{"client_id", std::string(testing::OIDC_CLIENT_ID)},
                       {"scope", "openid email profile"}}));
}

TEST_F(FormPostTest, AnAnswerThatIsNoJsonOrNoAnswerFails) {
  const std::string token = provider_.issuer() + "/token";
  // The body decides here, not the status: the same 400 with a JSON body is a reply in the test
  // above.
  provider_.script(testing::TOKEN_PATH, ScriptedAnswer{400, "<html>bad</html>", {}});
  base::Result<ProviderReply> reply = run(post_form_to_provider(*client_, token, {}));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().chain_text(), fmt::format("{} did not answer with JSON", token));

  // Nothing listens there.
  const std::string nowhere = "https://localhost:1/token";
  reply = run(post_form_to_provider(*client_, nowhere, {}));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().chain().front(), fmt::format("calling {}", nowhere));
}

TEST(ProviderErrorReply, ReadsTheErrorAndItsDescription) {
  struct Case {
    std::string_view json;
    std::string_view want;
  };
  // Only an object with a text under `error` counts. A description of another type is left out and
  // the error kept, while an error of another type makes the whole reply unknown, even with a good
  // description. An array around a valid object is not looked into.
  const Case cases[] = {
      {R"({"error":"access_denied"})", "access_denied"},
      {R"({"error":"invalid_grant","error_description":"code used"})", "invalid_grant (code used)"},
      {R"({"error":"invalid_grant","error_description":5})", "invalid_grant"},
      {R"({"error":400,"error_description":"x"})", "unknown error"},
      {R"({"error_description":"x"})", "unknown error"},
      {R"("access_denied")", "unknown error"},
      {R"([{"error":"access_denied"}])", "unknown error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_provider_error_reply(c.json), c.want) << c.json;
  }
}

TEST(SharedHttpClient, KeepsTheFirstClientAndStoresNoFailure) {
  // Declared first, so the pool is destroyed last and its executor stays valid for the client made
  // on it.
  boost::asio::thread_pool pool(1);
  SharedHttpClient shared;
  base::testing::TempFolder folder;
  // The CA file does not exist, so no client can be made. The next call succeeds on the same
  // object, which shows that the failure was not kept.
  auto missing = shared.get(pool.get_executor(), sys::RootStore::at(folder.path() / "none.pem"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain().front(), STARTING_HTTP_CLIENT);

  testing::OidcProvider provider(folder.path());
  auto first = shared.get(pool.get_executor(), sys::RootStore::at(provider.ca_file()));
  ASSERT_TRUE(first);
  // The same missing file as in the first call, yet it succeeds: once a client is stored, the
  // roots passed in no longer matter. Changed roots need a new `SharedHttpClient`.
  auto second = shared.get(pool.get_executor(), sys::RootStore::at(folder.path() / "none.pem"));
  ASSERT_TRUE(second);
  EXPECT_EQ(first->get(), second->get());
}

} // namespace
} // namespace quorvel::control
